#pragma once

#include "core/EventLog.h"

// Writes entries to syslog(3) under the program's title.
class SyslogEventLog : public EventLog
{
public:
    SyslogEventLog();
    ~SyslogEventLog() override;
    SyslogEventLog(const SyslogEventLog&) = delete;
    SyslogEventLog& operator=(const SyslogEventLog&) = delete;

    void LogEvent(const QString& text, int type) override;
};
