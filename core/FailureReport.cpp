#include "core/FailureReport.h"

#include "core/EventLog.h"

#include <cstdio>

void reportFailure(EventLog& log, const QString& entry) noexcept
{
    try {
        log.LogEvent(entry, EventLog::Error);
    } catch (...) {
    }
    try {
        std::fprintf(stderr, "Tolvane: %s\n", entry.toUtf8().constData());
        std::fflush(stderr);
    } catch (...) {
    }
}
