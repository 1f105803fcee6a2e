#include "monitor/SyslogEventLog.h"

#include "core/ProgramIdentity.h"

#include <QByteArray>

#include <syslog.h>

SyslogEventLog::SyslogEventLog()
{
    // openlog keeps the pointer: the identity is a constant array.
    openlog(Identity::ApplicationTitle, LOG_PID, LOG_USER);
}

SyslogEventLog::~SyslogEventLog()
{
    closelog();
}

void SyslogEventLog::LogEvent(const QString& text, int type)
{
    const QByteArray utf8 = text.toUtf8();
    // syslog(3) reports no status, so a lost entry cannot be detected here.
    syslog(type == Error ? LOG_ERR : LOG_INFO, "%s", utf8.constData());
}
