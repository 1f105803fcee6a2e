#include "monitor/SyslogEventLog.h"

#include <QByteArray>

#include <cstdio>
#include <syslog.h>

namespace {
// openlog keeps the pointer, so the identity must outlive every call.
constexpr char kIdentity[] = "Tolvane";
} // namespace

SyslogEventLog::SyslogEventLog()
{
    openlog(kIdentity, LOG_PID, LOG_USER);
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
    if (type == Error) {
        std::fprintf(stderr, "%s: %s\n", kIdentity, utf8.constData());
        std::fflush(stderr);
    }
}
