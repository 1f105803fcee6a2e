#include "core/Clock.h"

QDateTime SystemClock::now() const
{
    QDateTime local = QDateTime::currentDateTime();
    const QTime t = local.time();
    local.setTime(QTime(t.hour(), t.minute(), t.second()));
    return local;
}
