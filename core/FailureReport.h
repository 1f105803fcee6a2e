#pragma once

#include <QString>

class EventLog;

// Reports a failure that ended a handler's work: an error entry in the log, and the same line on standard
// error, which is all that is left when the log itself fails. Never throws.
void reportFailure(EventLog& log, const QString& entry) noexcept;
