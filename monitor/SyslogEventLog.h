#pragma once

#include "monitor/EventLog.h"

// Writes entries to syslog(3) under the identity "Tolvane"; errors are mirrored on standard error.
class SyslogEventLog : public EventLog
{
public:
    SyslogEventLog();
    ~SyslogEventLog() override;
    SyslogEventLog(const SyslogEventLog&) = delete;
    SyslogEventLog& operator=(const SyslogEventLog&) = delete;

    void LogEvent(const QString& text, int type) override;
};
