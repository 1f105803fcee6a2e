#pragma once

#include <QString>

// The system's application log. LogEvent may throw RuntimeError when the entry cannot be written.
class EventLog
{
public:
    enum Type { Error = 1, Information = 4 };

    virtual ~EventLog() = default;
    virtual void LogEvent(const QString& text, int type) = 0;
};
