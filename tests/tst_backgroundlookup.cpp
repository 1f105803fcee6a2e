#include "address/BackgroundAddressLookup.h"
#include "address/HostAddressLookup.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "support/Fakes.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

using Entry = QPair<int, QString>;
using Entries = QList<Entry>;
Q_DECLARE_METATYPE(Entries)

namespace {

const QString kUpdated = QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=");
const QString kTimedOut = QStringLiteral("tmrCheck_Timer_Error(10)=10060:Connection timed out");

// A resolver that answers only when the test lets it: each lookup waits for one release, at most 20 s.
class HangingSource : public AddressSource
{
public:
    QString LookupHostAddress() override
    {
        ++calls;
        const bool released = gate.tryAcquire(1, 20000);
        ended.fetchAndAddOrdered(1);
        if (failure)
            throw *failure;
        return released ? address : QStringLiteral("never released");
    }

    QSemaphore gate;
    QString address = QStringLiteral("203.0.113.9");
    std::optional<RuntimeError> failure;
    std::atomic<int> calls{0};
    QAtomicInt ended{0};
};

// Records the thread each message is shown on, and keeps it open as a user would, in its own event loop.
class SlowMessageBox : public MessageBox
{
public:
    void showMessage(const QString& text) override
    {
        shown.append(text);
        threads.append(QThread::currentThread());
        QEventLoop loop;
        QTimer::singleShot(openMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QStringList shown;
    QList<QThread*> threads;
    int openMs = 0;
};

// The longest the event loop took to run a posted call, over a number of tries.
qint64 slowestAnswerMs(int tries)
{
    qint64 slowest = 0;
    for (int i = 0; i < tries; ++i) {
        QElapsedTimer timer;
        timer.start();
        bool answered = false;
        QTimer::singleShot(0, [&answered] { answered = true; });
        while (!answered && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        slowest = qMax(slowest, answered ? timer.elapsed() : 5000);
        QTest::qWait(20);
    }
    return slowest;
}

struct Rig
{
    explicit Rig(AddressSource* source, int boundMs = BackgroundAddressLookup::DefaultBoundMs) : lookup(box, boundMs)
    {
        if (source)
            lookup.setSource(*source);
    }
    FakeWindow window;
    FakeBrowser browser;
    FakeStore store;
    FakeClock clock;
    FakeLog log;
    SlowMessageBox box;
    BackgroundAddressLookup lookup;
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log}};
    qint32 state = StateIdle;
};

} // namespace

class TestBackgroundLookup : public QObject
{
    Q_OBJECT

private slots:
    void tickReturnsAtOnceAndAppliesTheAnswerLater();
    void hungLookupEndsAtItsBoundAndItsLateAnswerIsDropped();
    void outcomes_data();
    void outcomes();
    void messageShownOnTheAskingThreadOutsideTheBound_data();
    void messageShownOnTheAskingThreadOutsideTheBound();
    void answerWaitsWhileHeld();
};

void TestBackgroundLookup::tickReturnsAtOnceAndAppliesTheAnswerLater()
{
    HangingSource source;
    Rig rig(&source);
    QElapsedTimer timer;
    timer.start();
    rig.monitor.tmrCheck_Timer(rig.state);
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(source.calls.load(), 1, 5000);

    // While the resolver hangs, the loop answers, and ticks that fall due start no second lookup.
    QVERIFY(slowestAnswerMs(10) < 100);
    rig.monitor.tmrCheck_Timer(rig.state);
    rig.monitor.tmrCheck_Timer(rig.state);
    QCOMPARE(source.calls.load(), 1);
    QVERIFY(rig.browser.requested.isEmpty());
    QVERIFY(rig.log.entries.isEmpty());

    source.gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.entries, (Entries{{4, kUpdated + source.address}}), 5000);
    QCOMPARE(rig.state, qint32(StateUpdating));
    QCOMPARE(rig.browser.requested, QStringList{rig.window.url});
    QCOMPARE(rig.store.stored(QStringLiteral("IPAddress")), std::optional<QString>(source.address));

    // The next tick looks up afresh.
    source.gate.release();
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(source.calls.load(), 2, 5000);
}

void TestBackgroundLookup::hungLookupEndsAtItsBoundAndItsLateAnswerIsDropped()
{
    HangingSource source;
    source.address = QStringLiteral("198.51.100.20");
    Rig rig(&source, 300);
    QElapsedTimer timer;
    timer.start();
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.entries, (Entries{{1, kTimedOut}}), 5000);
    QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));

    // Still waiting on the resolver: ticks do nothing, and the time-out is not reported again.
    for (int i = 0; i < 3; ++i)
        rig.monitor.tmrCheck_Timer(rig.state);
    QCOMPARE(source.calls.load(), 1);
    QCOMPARE(rig.log.entries.size(), 1);

    // The late answer is dropped.
    source.gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(source.ended.loadAcquire(), 1, 5000);
    QTest::qWait(100); // the thread hands its answer over a queued call
    QCOMPARE(rig.log.entries.size(), 1);
    QVERIFY(rig.browser.requested.isEmpty());
    QCOMPARE(rig.store.stored(QStringLiteral("IPAddress")), std::nullopt);

    // Once that lookup has ended, the next tick looks up again and acts on its answer.
    source.gate.release();
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.entries.size(), 2, 5000);
    QCOMPARE(source.calls.load(), 2);
    QCOMPARE(rig.log.entries.last(), Entry(4, kUpdated + source.address));
}

void TestBackgroundLookup::outcomes_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::optional<RuntimeError>>("failure");
    QTest::addColumn<Entries>("entries");
    QTest::newRow("an address: the update") << QStringLiteral("203.0.113.5") << std::optional<RuntimeError>()
                                            << Entries{{4, kUpdated + QStringLiteral("203.0.113.5")}};
    QTest::newRow("no address: the update with the empty text")
        << QString() << std::optional<RuntimeError>() << Entries{{4, kUpdated}};
    QTest::newRow("resolver fails: its error under 10")
        << QString() << std::optional<RuntimeError>(RuntimeError(ErrorNumber::ResolverTryAgain))
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(10)=11002:Non-authoritative host not found")}};
    QTest::newRow("walk overflows: its error under 10")
        << QString() << std::optional<RuntimeError>(RuntimeError(ErrorNumber::Overflow))
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(10)=6:Overflow")}};
}

void TestBackgroundLookup::outcomes()
{
    QFETCH(QString, address);
    QFETCH(std::optional<RuntimeError>, failure);
    QFETCH(Entries, entries);
    HangingSource source;
    source.address = address;
    source.failure = failure;
    source.gate.release();
    Rig rig(&source);
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.entries, entries, 5000);
    QCOMPARE(rig.state, qint32(failure ? StateIdle : StateUpdating));
}

void TestBackgroundLookup::messageShownOnTheAskingThreadOutsideTheBound_data()
{
    QTest::addColumn<bool>("resolverHangs");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<int>("atLeastMs");
    // The user keeps the message open past the bound: the bound waits while it is open.
    QTest::newRow("the resolver answers after the message")
        << false << Entries{{4, kUpdated + QStringLiteral("203.0.113.44")}} << 600;
    // ... and runs again from its closing, so a resolver that never answers still ends the lookup.
    QTest::newRow("the resolver never answers after it") << true << Entries{{1, kTimedOut}} << 600 + 180;
}

void TestBackgroundLookup::messageShownOnTheAskingThreadOutsideTheBound()
{
    // The real lookup over sockets whose start-up fails, with a bound of 200 ms and the message open 600 ms.
    QFETCH(bool, resolverHangs);
    QFETCH(Entries, entries);
    QFETCH(int, atLeastMs);
    struct Sockets : FakeSockets
    {
        bool hangs = false;
        QSemaphore gate;
        std::optional<QList<Address>> hostByName(const QByteArray& name) override
        {
            if (hangs)
                gate.tryAcquire(1, 20000);
            return FakeSockets::hostByName(name);
        }
    } sockets;
    sockets.hangs = resolverHangs;
    sockets.startupResult = 10091;
    sockets.record = QList<Sockets::Address>{{203, 0, 113, 44}};
    Rig rig(nullptr, 200);
    rig.box.openMs = 600;
    HostAddressLookup host(sockets, rig.lookup.messageRelay());
    rig.lookup.setSource(host);
    // However the row ends, the lookup's thread is let go and done with the sockets before they go.
    struct Release
    {
        Sockets& sockets;
        ~Release()
        {
            sockets.gate.release();
            if (!QTest::qWaitFor([this] { return sockets.cleanups == 1; }, 5000))
                qWarning("the lookup thread did not end");
        }
    } release{sockets};
    QElapsedTimer timer;
    timer.start();
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.entries, entries, 3000);
    QVERIFY2(timer.elapsed() >= atLeastMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rig.box.shown, QStringList{QStringLiteral("Windows Socket初期化失敗")});
    QCOMPARE(rig.box.threads, QList<QThread*>{QThread::currentThread()});
    QCOMPARE(sockets.cleanups, resolverHangs ? 0 : 1);
}

void TestBackgroundLookup::answerWaitsWhileHeld()
{
    // A dialog with its own event loop opens while the lookup runs: its answer acts only once it has closed.
    HangingSource source;
    Rig rig(&source);
    rig.monitor.tmrCheck_Timer(rig.state);
    rig.monitor.setHeld(true);
    source.gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(source.ended.loadAcquire(), 1, 5000);
    QTest::qWait(100); // the thread hands its answer over a queued call
    QVERIFY(rig.browser.requested.isEmpty());
    QVERIFY(rig.log.entries.isEmpty());
    rig.monitor.tmrCheck_Timer(rig.state); // still that tick's turn
    QCOMPARE(source.calls.load(), 1);

    rig.monitor.setHeld(false);
    QCOMPARE(rig.log.entries, (Entries{{4, kUpdated + source.address}}));
    QCOMPARE(rig.browser.requested, QStringList{rig.window.url});
    source.gate.release();
    rig.monitor.tmrCheck_Timer(rig.state);
    QTRY_COMPARE_WITH_TIMEOUT(source.calls.load(), 2, 5000);
}

QTEST_GUILESS_MAIN(TestBackgroundLookup)
#include "tst_backgroundlookup.moc"
