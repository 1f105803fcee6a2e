#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "support/Fakes.h"

#include <QTest>

using Entry = QPair<int, QString>;
using Entries = QList<Entry>;
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(Entries)

namespace {

const QString kUpdated = QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=");
const QString kConfirmed = QStringLiteral("Tolvane クイックアップデートの確認をしました。");
const QDateTime kNow(QDate(2026, 12, 18), QTime(9, 53, 11));
const QString kNowText = QStringLiteral("2026/12/18 9:53:11");
const QString kAddress = QStringLiteral("203.0.113.5");
const QStringList kUpdate = {
    QStringLiteral("visible true"),   QStringLiteral("height 4200"), QStringLiteral("navigate http://update.test/u"),
    QStringLiteral("save IPAddress"), QStringLiteral("save UpTime"), QStringLiteral("log 4")};
const QStringList kCheck = {QStringLiteral("navigate http://check.test/c")};

struct Rig
{
    CallJournal journal;
    FakeWindow window{&journal};
    FakeBrowser browser{&journal};
    FakeStore store{&journal};
    FakeClock clock;
    FakeAddressSource lookup;
    FakeLog log{&journal};
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log}};
};

std::optional<QString> none()
{
    return std::nullopt;
}
std::optional<QString> text(const QString& value)
{
    return value;
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tick_data();
    void tick();
    void tickDuringTickIsSkipped();
    void documentComplete_data();
    void documentComplete();
    void severalFramesConfirmOnce();
    void refusedSaveMakesNoSecondRequest_data();
    void refusedSaveMakesNoSecondRequest();
};

void TestMonitor::initTestCase()
{
    Settings::applyProgramIdentity();
}

void TestMonitor::tick_data()
{
    QTest::addColumn<int>("stateBefore");
    QTest::addColumn<std::optional<QString>>("storedAddress");
    QTest::addColumn<std::optional<QString>>("storedUpTime");
    QTest::addColumn<QString>("lookup"); // "!" for a failing lookup
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("fault"); // "", "navigate", "UpTime" (its save), "entry" (the information entry)
    QTest::addColumn<int>("stateAfter");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<std::optional<QString>>("addressAfter");
    QTest::addColumn<std::optional<QString>>("upTimeAfter");
    QTest::addColumn<Entries>("entries");

    const QString w = QStringLiteral("W");
    const Entries updated{{4, kUpdated + kAddress}};
    const auto minusSeconds = [](qint64 s) {
        return QDateTime(kNow).addSecs(-s).toString(QStringLiteral("yyyy/M/d H:mm:ss"));
    };

    QTest::newRow("first tick, nothing stored")
        << int(StateIdle) << none() << none() << kAddress << kNow << QString() << int(StateUpdating) << kUpdate
        << text(kAddress) << text(kNowText) << updated;
    for (const int state : {int(StateIdle), int(StateUpdating), int(StateChecking)}) {
        QTest::addRow("marker W in state %d", state)
            << state << text(w) << text(minusSeconds(60)) << kAddress << kNow << QString() << int(StateUpdating)
            << kUpdate << text(kAddress) << text(kNowText) << updated;
    }
    QTest::newRow("unchanged, idle: nothing")
        << int(StateIdle) << text(kAddress) << none() << kAddress << kNow << QString() << int(StateIdle)
        << QStringList() << text(kAddress) << none() << Entries();
    QTest::newRow("unchanged, updating: nothing, however long")
        << int(StateUpdating) << text(kAddress) << text(QStringLiteral("2020/1/1 0:00:00")) << kAddress << kNow
        << QString() << int(StateUpdating) << QStringList() << text(kAddress)
        << text(QStringLiteral("2020/1/1 0:00:00")) << Entries();
    QTest::newRow("checking, a second before the deadline")
        << int(StateChecking) << text(kAddress) << text(minusSeconds(899)) << kAddress << kNow << QString()
        << int(StateChecking) << kCheck << text(kAddress) << text(minusSeconds(899)) << Entries();
    QTest::newRow("checking, at the deadline")
        << int(StateChecking) << text(kAddress) << text(minusSeconds(900)) << kAddress << kNow << QString()
        << int(StateUpdating) << kUpdate << text(kAddress) << text(kNowText) << updated;
    QTest::newRow("checking, past the deadline")
        << int(StateChecking) << text(kAddress) << text(minusSeconds(3600)) << kAddress << kNow << QString()
        << int(StateUpdating) << kUpdate << text(kAddress) << text(kNowText) << updated;
    QTest::newRow("checking, address changed before the deadline")
        << int(StateChecking) << text(QStringLiteral("198.51.100.7")) << text(minusSeconds(30)) << kAddress << kNow
        << QString() << int(StateUpdating) << kUpdate << text(kAddress) << text(kNowText) << updated;
    QTest::newRow("checking, clock stepped back an hour: the deadline is still ahead")
        << int(StateChecking) << text(kAddress) << text(minusSeconds(-3600)) << kAddress << kNow << QString()
        << int(StateChecking) << kCheck << text(kAddress) << text(minusSeconds(-3600)) << Entries();
    QTest::newRow("checking, clock stepped forward a day")
        << int(StateChecking) << text(kAddress) << text(minusSeconds(60)) << kAddress << kNow.addDays(1) << QString()
        << int(StateUpdating) << kUpdate << text(kAddress) << text(QStringLiteral("2026/12/19 9:53:11")) << updated;
    QTest::newRow("checking, UpTime absent: 1 January has passed")
        << int(StateChecking) << text(kAddress) << none() << kAddress << kNow << QString() << int(StateUpdating)
        << kUpdate << text(kAddress) << text(kNowText) << updated;
    QTest::newRow("checking, UpTime absent, ten minutes into the year")
        << int(StateChecking) << text(kAddress) << none() << kAddress << QDateTime(QDate(2027, 1, 1), QTime(0, 10))
        << QString() << int(StateChecking) << kCheck << text(kAddress) << none() << Entries();
    QTest::newRow("checking, UpTime not a date")
        << int(StateChecking) << text(kAddress) << text(QStringLiteral("yesterday")) << kAddress << kNow << QString()
        << int(StateChecking) << QStringList{QStringLiteral("log 1")} << text(kAddress)
        << text(QStringLiteral("yesterday"))
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(20)=13:Type mismatch")}};
    QTest::newRow("lookup fails") << int(StateChecking) << text(kAddress) << none() << QStringLiteral("!") << kNow
                                  << QString() << int(StateChecking) << QStringList{QStringLiteral("log 1")}
                                  << text(kAddress) << none()
                                  << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(10)=6:Overflow")}};
    QTest::newRow("update page cannot be requested")
        << int(StateIdle) << text(QStringLiteral("198.51.100.7")) << none() << kAddress << kNow
        << QStringLiteral("navigate") << int(StateUpdating)
        << QStringList{QStringLiteral("visible true"), QStringLiteral("height 4200"), QStringLiteral("log 1")}
        << text(QStringLiteral("198.51.100.7")) << none()
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(30)=-2147467259:Automation error")}};
    QTest::newRow("UpTime cannot be saved")
        << int(StateIdle) << none() << text(QStringLiteral("2026/12/1 1:00:00")) << kAddress << kNow
        << QStringLiteral("UpTime") << int(StateUpdating)
        << QStringList{QStringLiteral("visible true"), QStringLiteral("height 4200"),
                       QStringLiteral("navigate http://update.test/u"), QStringLiteral("save IPAddress"),
                       QStringLiteral("log 1")}
        << text(kAddress) << text(QStringLiteral("2026/12/1 1:00:00"))
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(30)=75:Path/File access error: UpTime")}};
    QTest::newRow("information entry cannot be written")
        << int(StateIdle) << none() << none() << kAddress << kNow << QStringLiteral("entry") << int(StateUpdating)
        << (QStringList(kUpdate.mid(0, 5)) << QStringLiteral("log 1")) << text(kAddress) << text(kNowText)
        << Entries{{1, QStringLiteral("tmrCheck_Timer_Error(99)=5:Invalid procedure call or argument")}};
    QTest::newRow("no address found, one was registered")
        << int(StateIdle) << text(kAddress) << none() << QString() << kNow << QString() << int(StateUpdating) << kUpdate
        << text(QString()) << text(kNowText) << Entries{{4, kUpdated}};
    QTest::newRow("still no address") << int(StateIdle) << text(QString()) << none() << QString() << kNow << QString()
                                      << int(StateIdle) << QStringList() << text(QString()) << none() << Entries();
}

void TestMonitor::tick()
{
    QFETCH(int, stateBefore);
    QFETCH(std::optional<QString>, storedAddress);
    QFETCH(std::optional<QString>, storedUpTime);
    QFETCH(QString, lookup);
    QFETCH(QDateTime, now);
    QFETCH(QString, fault);

    Rig rig;
    if (storedAddress)
        rig.store.set(QStringLiteral("IPAddress"), *storedAddress);
    if (storedUpTime)
        rig.store.set(QStringLiteral("UpTime"), *storedUpTime);
    // The tick takes the URLs from the fields, never from the store.
    rig.store.set(QStringLiteral("URL"), QStringLiteral("http://stale.test/"));
    rig.store.set(QStringLiteral("CheckURL"), QStringLiteral("http://stale.test/"));
    if (lookup == QLatin1String("!"))
        rig.lookup.failure = RuntimeError(6, QStringLiteral("Overflow"));
    else
        rig.lookup.address = lookup;
    rig.clock.current = now;
    rig.browser.failNavigate = fault == QLatin1String("navigate");
    if (fault == QLatin1String("UpTime"))
        rig.store.failingKey = fault;
    if (fault == QLatin1String("entry"))
        rig.log.failingType = 4;

    qint32 state = stateBefore;
    rig.monitor.tmrCheck_Timer(state);

    QTEST(int(state), "stateAfter");
    QTEST(rig.journal.calls, "calls");
    QTEST(rig.store.stored(QStringLiteral("IPAddress")), "addressAfter");
    QTEST(rig.store.stored(QStringLiteral("UpTime")), "upTimeAfter");
    QTEST(rig.log.entries, "entries");
    QCOMPARE(rig.lookup.calls, 1);
    for (const QString& key : std::as_const(rig.store.reads))
        QVERIFY2(key == QLatin1String("IPAddress") || key == QLatin1String("UpTime"), qPrintable(key));
    if (!rig.store.reads.isEmpty())
        QCOMPARE(rig.store.reads.first(), QStringLiteral("IPAddress"));
}

void TestMonitor::tickDuringTickIsSkipped()
{
    Rig rig;
    qint32 state = StateIdle;
    int nested = 0;
    rig.lookup.duringLookup = [&] {
        if (nested++ == 0)
            rig.monitor.tmrCheck_Timer(state); // a tick that falls due while the message box is open
    };
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.lookup.calls, 1);
    QCOMPARE(rig.browser.requested, QStringList{QStringLiteral("http://update.test/u")});
    QCOMPARE(rig.log.entries.size(), 1);

    // The guard is lifted afterwards, also after a failure.
    rig.lookup.failure = RuntimeError(6, QStringLiteral("Overflow"));
    rig.monitor.tmrCheck_Timer(state);
    rig.lookup.failure.reset();
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("W"));
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.lookup.calls, 3);
    QCOMPARE(rig.browser.requested.size(), 2);
}

void TestMonitor::documentComplete_data()
{
    QTest::addColumn<int>("stateBefore");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("stateAfter");
    QTest::addColumn<Entries>("entries");

    const QString ok = QStringLiteral("DDNS 更新 OK");
    const Entries confirmed{{4, kConfirmed}};
    QTest::newRow("updating: any page") << int(StateUpdating) << ok << QStringLiteral("Update") << int(StateChecking)
                                        << Entries();
    QTest::newRow("updating: even the expected title")
        << int(StateUpdating) << ok << ok << int(StateChecking) << Entries();
    QTest::newRow("checking: equal") << int(StateChecking) << ok << ok << int(StateIdle) << confirmed;
    QTest::newRow("checking: other letter case")
        << int(StateChecking) << ok << QStringLiteral("DDNS 更新 ok") << int(StateChecking) << Entries();
    QTest::newRow("checking: a space at the end")
        << int(StateChecking) << ok << ok + QLatin1Char(' ') << int(StateChecking) << Entries();
    QTest::newRow("checking: a space at the start")
        << int(StateChecking) << ok << QLatin1Char(' ') + ok << int(StateChecking) << Entries();
    QTest::newRow("checking: full-width letters")
        << int(StateChecking) << ok << QStringLiteral("ＤＤＮＳ 更新 ＯＫ") << int(StateChecking) << Entries();
    QTest::newRow("checking: empty title, empty name")
        << int(StateChecking) << QString() << QString() << int(StateIdle) << confirmed;
    QTest::newRow("checking: empty title, a name")
        << int(StateChecking) << QString() << ok << int(StateChecking) << Entries();
    QTest::newRow("idle: nothing") << int(StateIdle) << ok << ok << int(StateIdle) << Entries();
}

void TestMonitor::documentComplete()
{
    QFETCH(int, stateBefore);
    QFETCH(QString, expected);
    QFETCH(QString, shown);
    Rig rig;
    rig.window.checkTitle = expected;
    rig.browser.title = shown;
    qint32 state = stateBefore;
    rig.monitor.WB_DocumentComplete(state);
    QTEST(int(state), "stateAfter");
    QTEST(rig.log.entries, "entries");
    QVERIFY(rig.browser.requested.isEmpty());
    QVERIFY(rig.store.writes.isEmpty());
}

void TestMonitor::refusedSaveMakesNoSecondRequest_data()
{
    QTest::addColumn<QString>("failingKey");
    QTest::newRow("IPAddress refused") << QStringLiteral("IPAddress");
    QTest::newRow("UpTime refused") << QStringLiteral("UpTime");
}

void TestMonitor::refusedSaveMakesNoSecondRequest()
{
    // A store that can no longer save (read-only folder, full disk, unreadable file): one address change is
    // one request to the provider, reported once; the 15 minutes run from that update.
    QFETCH(QString, failingKey);
    Rig rig;
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("198.51.100.1"));
    rig.store.failingKey = failingKey;
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(state, qint32(StateUpdating));
    rig.monitor.WB_DocumentComplete(state);
    for (int tick = 0; tick < 2; ++tick) {
        rig.clock.current = rig.clock.current.addSecs(30);
        rig.monitor.tmrCheck_Timer(state);
    }
    QCOMPARE(rig.browser.requested,
             (QStringList{QStringLiteral("http://update.test/u"), QStringLiteral("http://check.test/c"),
                          QStringLiteral("http://check.test/c")}));
    QCOMPARE(rig.log.entries.size(), 1);
    QVERIFY2(rig.log.entries.first().second.startsWith(QStringLiteral("tmrCheck_Timer_Error(30)=75:")),
             qPrintable(rig.log.entries.first().second));

    // Unconfirmed 15 minutes after the update: the update again, once.
    rig.clock.current = kNow.addSecs(15 * 60);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.size(), 4);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://update.test/u"));
    QCOMPARE(rig.log.entries.size(), 2);
    rig.monitor.WB_DocumentComplete(state);

    // The store takes values again: the next tick keeps the update that was refused, and asks nothing.
    rig.store.failingKey.clear();
    rig.clock.current = rig.clock.current.addSecs(30);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.store.stored(QStringLiteral("IPAddress")), text(kAddress));
    QCOMPARE(rig.store.stored(QStringLiteral("UpTime")), text(QStringLiteral("2026/12/18 10:08:11")));
    QCOMPARE(rig.browser.requested.size(), 5);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://check.test/c"));
    QVERIFY(!rig.monitor.unsaved().has_value());

    // A forced update still goes ahead.
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("W"));
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://update.test/u"));
}

void TestMonitor::severalFramesConfirmOnce()
{
    Rig rig;
    rig.window.checkTitle = rig.browser.title = QStringLiteral("OK");
    qint32 state = StateChecking;
    rig.monitor.WB_DocumentComplete(state);
    rig.monitor.WB_DocumentComplete(state);
    QCOMPARE(state, qint32(StateIdle));
    QCOMPARE(rig.log.entries, (Entries{{4, kConfirmed}}));

    // A failed entry still confirms.
    rig.log.failing = true;
    state = StateChecking;
    QVERIFY_THROWS_EXCEPTION(RuntimeError, rig.monitor.WB_DocumentComplete(state));
    QCOMPARE(state, qint32(StateIdle));
}

QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
