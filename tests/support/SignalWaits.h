#pragma once

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

// True when the spy has seen exactly count signals: waits up to milliseconds for them, then a little longer
// for a second, wrong one to show up. QSignalSpy::wait runs a real event loop; polling with qWaitFor delays
// the web engine by seconds a load.
inline bool completesExactly(QSignalSpy& spy, int count, int milliseconds)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (spy.count() < count && elapsed.elapsed() < milliseconds)
        spy.wait(int(milliseconds - elapsed.elapsed()));
    if (spy.count() < count)
        return false;
    QTest::qWait(300);
    return spy.count() == count;
}
