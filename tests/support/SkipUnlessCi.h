#pragma once

#include <QTest>
#include <QtGlobal>

// Where CI runs (CI set), every test must run: a test that cannot have what it needs (a bus, a display, a
// namespace) fails there, so that a missing package cannot pass unseen. Elsewhere it skips and says why.
inline bool runsInCi()
{
    const QByteArray ci = qgetenv("CI");
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

#define TOLVANE_SKIP(reason)                                                                                           \
    do {                                                                                                               \
        if (runsInCi())                                                                                                \
            QFAIL(reason " (CI is set, and this test must run there)");                                                \
        QSKIP(reason);                                                                                                 \
    } while (false)
