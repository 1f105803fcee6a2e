#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

// The events the user can read back later: kept as they happen, never for a tick that changed nothing.
class History
{
public:
    enum class Kind { Update, Retry, Confirmation, Error, Recovery }; // Recovery: a lasting problem is over
    struct Event
    {
        QDateTime time;
        Kind kind;
        QString text;
    };

    virtual ~History() = default;
    // Never throws: a history that cannot be kept is reported by its keeper.
    virtual void record(const QDateTime& time, Kind kind, const QString& text) = 0;
    // The events kept, oldest first.
    virtual QList<Event> events() const = 0;
};
