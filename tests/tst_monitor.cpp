/*
 * Drives UpdateMonitor by hand against fakes for the window, browser, store, clock, address lookup
 * and log, with no event loop and no real time passing. A test sets the clock and the stored
 * values, calls tmrCheck_Timer for a tick and WB_DocumentComplete for a page that has loaded, then
 * checks what was requested, stored and logged. The state belongs to the test and goes by
 * reference into both calls, so the same variable has to be carried through a whole run. Window,
 * browser, store and log write into one shared journal, which makes the order of effects across
 * them checkable. A restart of the program is played by building a second monitor over the same
 * store and clock with a fresh idle state.
 */
#include "core/ProgramIdentity.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "support/Fakes.h"

#include <QTest>

#include <algorithm>
#include <ctime>

#include <functional>
#include <optional>

using Entry = QPair<int, QString>;
using Entries = QList<Entry>;
// Values in test table columns travel as QVariant, so their types must be known to the meta-type
// system. The alias Entries also keeps the comma in QPair<int, QString> from splitting the macro's
// argument.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(Entries)

namespace {

// The address is appended directly after the equals sign, so an update made with no address leaves
// an entry that ends there.
const QString kUpdated = QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=");
const QString kConfirmed = QStringLiteral("Tolvane クイックアップデートの確認をしました。");
// Built without a zone, so it is local time, like the times the monitor stores as text.
const QDateTime kNow(QDate(2026, 12, 18), QTime(9, 53, 11));
// Stored times have no leading zero in month, day or hour: 9:53:11, not 09:53:11. Comparisons with
// the store are on the text, so the form must match exactly.
const QString kNowText = QStringLiteral("2026/12/18 9:53:11");
const QString kAddress = QStringLiteral("203.0.113.5");
// The journal of one complete update, in order. The page is requested before anything is saved, so
// a refused save cannot take the request back, and the information entry comes last, after the
// three saves.
const QStringList kUpdate = {
    QStringLiteral("visible true"),   QStringLiteral("height 4200"), QStringLiteral("navigate http://update.test/u"),
    QStringLiteral("save IPAddress"), QStringLiteral("save UpTime"), QStringLiteral("save Retries"),
    QStringLiteral("log 4")};
const QStringList kCheck = {QStringLiteral("navigate http://check.test/c")};
// The name of the setting that could not be read is appended, for instance UpTime or Confirmed.
const QString kUnreadableDate = QStringLiteral("Tolvane 保存された日時を読めないので、ずっと前のこととして扱います: ");

// Members are constructed in the order written: the journal first, because four of the fakes hold
// its address, and the monitor last, because it is built from the fakes. Clock and lookup get no
// journal, so their use does not show in the recorded calls.
struct Rig
{
    CallJournal journal;
    FakeWindow window{&journal};
    FakeBrowser browser{&journal};
    FakeStore store{&journal};
    FakeClock clock;
    FakeAddressSource lookup;
    FakeLog log{&journal};
    // The optional last two members, notices and history, are left out here. Tests that need them
    // build another monitor over this rig's fakes and leave this one unused.
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log}};
};

// QCOMPARE wants the same type on both sides and stored() gives an optional, so plain expected
// texts are wrapped. A value that was never stored then differs from an empty one.
std::optional<QString> text(const QString& value)
{
    return value;
}

// At most one step is made to fail in a case, so the error entry and the effects before it can be
// put down to that step. A failing lookup has its own flag in TickCase.
enum class Fault { None, Navigate, SaveUpTime, InformationEntry };

// One tick: what the store, the lookup and the clock give it, and what it must leave behind.
struct TickCase
{
    qint32 stateBefore = StateIdle;
    std::optional<QString> storedAddress; // absent: never stored
    std::optional<QString> storedUpTime;
    QString lookup = kAddress; // the address the lookup finds
    bool lookupFails = false;
    QDateTime now = kNow;
    Fault fault = Fault::None; // the call that fails

    qint32 stateAfter = StateIdle;
    QStringList calls; // to the window, browser, store and log, in order
    // Absent means that nothing is stored after the tick. A row that starts with a stored address
    // must state it again here, even when the tick should leave it alone.
    std::optional<QString> addressAfter;
    std::optional<QString> upTimeAfter;
    Entries entries;
};

// What the browser was asked, with the clock's time.
struct Request
{
    QDateTime time;
    QString address;
};

// Ticks every 30 s until the clock reads `until`; each page asked for completes at once, with the title the
// fake browser holds.
QList<Request> run(Rig& rig, qint32& state, const QDateTime& until)
{
    // The clock moves before the tick, so the last tick falls on `until` itself when that is a
    // whole number of 30 s steps away. A run from kNow to kNow plus 30 minutes makes its last tick
    // at exactly 30 minutes.
    QList<Request> requests;
    while (rig.clock.current < until) {
        rig.clock.current = rig.clock.current.addSecs(30);
        // A new request is recognised by the growth of the list, and only its last element is
        // recorded, so this counts on a tick making no more than one request.
        const qsizetype before = rig.browser.requested.size();
        rig.monitor.tmrCheck_Timer(state);
        if (rig.browser.requested.size() > before) {
            requests.append({rig.clock.current, rig.browser.requested.last()});
            // Completion is reported only after a request, at the same clock time. Without it a
            // run would stay in the updating state, which ticks do not leave by themselves.
            rig.monitor.WB_DocumentComplete(state);
        }
    }
    return requests;
}

// Minutes from `from` of each request for the update page.
QList<qint64> updateMinutes(const QList<Request>& requests, const QDateTime& from)
{
    // The division drops seconds: an update at the first tick after `from`, 30 s later, counts as
    // minute 0, and one after 15 min 30 s as minute 15.
    QList<qint64> minutes;
    for (const Request& r : requests) {
        if (r.address == QLatin1String("http://update.test/u"))
            minutes.append(from.secsTo(r.time) / 60);
    }
    return minutes;
}

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, which has to
// happen at global scope.
Q_DECLARE_METATYPE(TickCase)

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the private slots as tests, takes those ending in _data as the tables of their
    // namesakes, and calls initTestCase once before them and cleanup after each test or table row.
    void initTestCase();
    void tick_data();
    void tick();
    void tickDuringTickIsSkipped();
    void documentComplete_data();
    void documentComplete();
    void severalFramesConfirmOnce();
    void refusedSaveMakesNoSecondRequest_data();
    void refusedSaveMakesNoSecondRequest();
    void retriesBackOffOverTwoDays();
    void scheduleStartsAgain_data();
    void scheduleStartsAgain();
    void restartKeepsTheSchedule();
    void upTimeInTheFutureCountsAsNow();
    void upTimeInTheFutureKeepsItsFirstSightAcrossRestarts();
    void daylightSavingIsWallClockTime_data();
    void daylightSavingIsWallClockTime();
    void keepAliveAfterTwentyFiveDays();
    void unreadableDatesCountAsLongAgo_data();
    void unreadableDatesCountAsLongAgo();
    void failedReadIsNoChange();
    void forcedUpdateWhileRefusedSaveIsRemembered_data();
    void forcedUpdateWhileRefusedSaveIsRemembered();
    void addressMissingIsToldAfterTenMinutes_data();
    void addressMissingIsToldAfterTenMinutes();
    void unkeptSettingsAreToldOnce();
    void loadFailureIsToldForTheUpdatePageOnly_data();
    void loadFailureIsToldForTheUpdatePageOnly();
    void cleanup();

private:
    // Read when the test object is made, before a test changes the zone. It is null when TZ was
    // not set, which cleanup needs to tell from set but empty.
    QByteArray m_zone = qgetenv("TZ");
};

void TestMonitor::initTestCase()
{
    Identity::apply();
}

void TestMonitor::tick_data()
{
    QTest::addColumn<TickCase>("c");

    // Gives a time s seconds before kNow in the stored form: 899 gives 2026/12/18 9:38:12. A
    // negative value gives a time ahead of the clock, as -3600 gives 10:53:11.
    const auto minusSeconds = [](qint64 s) {
        return QDateTime(kNow).addSecs(-s).toString(QStringLiteral("yyyy/M/d H:mm:ss"));
    };
    // The update of this tick: the address found and the time now stored, the page requested, logged.
    const auto updates = [](TickCase& c) {
        c.stateAfter = StateUpdating;
        c.calls = kUpdate;
        c.addressAfter = kAddress;
        c.upTimeAfter = kNowText;
        c.entries = {{4, kUpdated + kAddress}};
    };
    // Still checking: the check page requested again, the stored address and time left as they are.
    const auto checksAgain = [](TickCase& c) {
        c.stateAfter = StateChecking;
        c.calls = kCheck;
        c.addressAfter = c.storedAddress;
        c.upTimeAfter = c.storedUpTime;
    };
    // Starts from a default case, which expects an idle state, no calls and no entries, so a row
    // states only what differs. Within a row the order counts: updates() and checksAgain()
    // overwrite fields, and adjustments have to follow them.
    const auto row = [](const char* name, const std::function<void(TickCase&)>& fill) {
        TickCase c;
        fill(c);
        QTest::newRow(name) << c;
    };

    // With nothing stored the address found counts as a change, so the very first tick registers
    // it.
    row("first tick, nothing stored", [&](TickCase& c) { updates(c); });
    // The marker differs from the address found, so it forces an update in each of the three
    // states. The stored time is only 60 s old, which rules out the 15 minute deadline as the
    // cause in the checking state.
    for (const qint32 state : {StateIdle, StateUpdating, StateChecking}) {
        TickCase c;
        c.stateBefore = state;
        c.storedAddress = QStringLiteral("W");
        c.storedUpTime = minusSeconds(60);
        updates(c);
        QTest::addRow("marker W in state %d", int(state)) << c;
    }
    row("unchanged, idle: nothing", [&](TickCase& c) {
        c.storedAddress = kAddress;
        c.stateAfter = StateIdle;
        c.addressAfter = kAddress;
    });
    // The deadline belongs to the checking state. While the update page is still loading, even a
    // stored time years old brings no second request; the state moves on when the page completes.
    row("unchanged, updating: nothing, however long", [&](TickCase& c) {
        c.stateBefore = StateUpdating;
        c.storedAddress = kAddress;
        c.storedUpTime = QStringLiteral("2020/1/1 0:00:00");
        c.stateAfter = StateUpdating;
        c.addressAfter = kAddress;
        c.upTimeAfter = QStringLiteral("2020/1/1 0:00:00");
    });
    // With 210 this row pins the limit: 899 s after the update the check page is asked for again,
    // at 900 s the update is repeated.
    row("checking, a second before the deadline", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = minusSeconds(899);
        checksAgain(c);
    });
    row("checking, at the deadline", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = minusSeconds(900);
        updates(c);
    });
    row("checking, past the deadline", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = minusSeconds(3600);
        updates(c);
    });
    // A changed address does not wait for the deadline: the last update is only 30 s old and a new
    // one is still made.
    row("checking, address changed before the deadline", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = QStringLiteral("198.51.100.7");
        c.storedUpTime = minusSeconds(30);
        updates(c);
    });
    row("checking, clock stepped back an hour: the deadline is still ahead", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = minusSeconds(-3600);
        checksAgain(c);
        // When that update time was first seen, for the next run to count from too.
        c.calls.prepend(QStringLiteral("save UpTimeSeen"));
    });
    // The stored time is a day and a minute old by the new clock, so the deadline has passed. The
    // new time is set after updates(), which had filled in kNowText.
    row("checking, clock stepped forward a day", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = minusSeconds(60);
        c.now = kNow.addDays(1);
        updates(c);
        c.upTimeAfter = QStringLiteral("2026/12/19 9:53:11");
    });
    // A missing UpTime is taken as the start of the current year. On 18 December that is far more
    // than 900 s ago, so the update is made.
    row("checking, UpTime absent: 1 January has passed", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        updates(c);
    });
    // Counted from 1 January 0:00, only 600 s of the 900 have passed, so the tick still checks.
    row("checking, UpTime absent, ten minutes into the year", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.now = QDateTime(QDate(2027, 1, 1), QTime(0, 10));
        checksAgain(c);
    });
    // Neither Retries nor Confirmed is stored here, and in the checking state the unreadable date
    // then ends the tick with an error: nothing is requested and the stored text stays.
    // unreadableDatesCountAsLongAgo has rows where one of those two is present, and the date
    // counts as long past.
    row("checking, UpTime not a date", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.storedUpTime = QStringLiteral("yesterday");
        c.stateAfter = StateChecking;
        c.calls = QStringList{QStringLiteral("log 1")};
        c.addressAfter = kAddress;
        c.upTimeAfter = QStringLiteral("yesterday");
        c.entries = {{1, QStringLiteral("tmrCheck_Timer_Error(20)=13:Type mismatch")}};
    });
    // The number in parentheses follows the step that failed: in these rows 10 for the lookup, 20
    // for the stored date, 30 for the request and the saves, 99 for the information entry.
    row("lookup fails", [&](TickCase& c) {
        c.stateBefore = StateChecking;
        c.storedAddress = kAddress;
        c.lookupFails = true;
        c.stateAfter = StateChecking;
        c.calls = QStringList{QStringLiteral("log 1")};
        c.addressAfter = kAddress;
        c.entries = {{1, QStringLiteral("tmrCheck_Timer_Error(10)=6:Overflow")}};
    });
    // The state becomes updating and the browser is made visible before the page is requested, and
    // the failure undoes neither. The saves come after the request, so the old address stays
    // stored.
    row("update page cannot be requested", [&](TickCase& c) {
        c.storedAddress = QStringLiteral("198.51.100.7");
        c.fault = Fault::Navigate;
        c.stateAfter = StateUpdating;
        c.calls = QStringList{QStringLiteral("visible true"), QStringLiteral("height 4200"), QStringLiteral("log 1")};
        c.addressAfter = QStringLiteral("198.51.100.7");
        c.entries = {{1, QStringLiteral("tmrCheck_Timer_Error(30)=-2147467259:Automation error")}};
    });
    // The request has gone out and the address is saved when UpTime is refused. Retries is then
    // not written and no information entry is made; the error entry takes its place.
    row("UpTime cannot be saved", [&](TickCase& c) {
        c.storedUpTime = QStringLiteral("2026/12/1 1:00:00");
        c.fault = Fault::SaveUpTime;
        c.stateAfter = StateUpdating;
        c.calls = QStringList{QStringLiteral("visible true"), QStringLiteral("height 4200"),
                              QStringLiteral("navigate http://update.test/u"), QStringLiteral("save IPAddress"),
                              QStringLiteral("log 1")};
        c.addressAfter = kAddress;
        c.upTimeAfter = QStringLiteral("2026/12/1 1:00:00");
        c.entries = {{1, QStringLiteral("tmrCheck_Timer_Error(30)=75:Path/File access error: UpTime")}};
    });
    // The first six calls of an update are done by then, so address and time stay stored, and only
    // the entry about them is replaced by an error.
    row("information entry cannot be written", [&](TickCase& c) {
        c.fault = Fault::InformationEntry;
        c.stateAfter = StateUpdating;
        c.calls = QStringList(kUpdate.mid(0, 6)) << QStringLiteral("log 1");
        c.addressAfter = kAddress;
        c.upTimeAfter = kNowText;
        c.entries = {{1, QStringLiteral("tmrCheck_Timer_Error(99)=5:Invalid procedure call or argument")}};
    });
    // Losing the address is a change like another: the update goes out and the stored address
    // becomes empty. QString() here means stored and empty, which is not the same as an absent
    // optional.
    row("no address found, one was registered", [&](TickCase& c) {
        c.storedAddress = kAddress;
        c.lookup = QString();
        c.stateAfter = StateUpdating;
        c.calls = kUpdate;
        c.addressAfter = QString();
        c.upTimeAfter = kNowText;
        c.entries = {{4, kUpdated}};
    });
    // Empty stored and empty found are equal, so a machine that stays without an address does not
    // send an update at every tick.
    row("still no address", [&](TickCase& c) {
        c.storedAddress = QString();
        c.lookup = QString();
        c.stateAfter = StateIdle;
        c.addressAfter = QString();
    });
}

void TestMonitor::tick()
{
    QFETCH(TickCase, c);

    Rig rig;
    // set() fills the store without leaving a line in the journal; the rows that expect no calls
    // at all depend on this.
    if (c.storedAddress)
        rig.store.set(QStringLiteral("IPAddress"), *c.storedAddress);
    if (c.storedUpTime)
        rig.store.set(QStringLiteral("UpTime"), *c.storedUpTime);
    // The tick takes the URLs from the fields, never from the store.
    rig.store.set(QStringLiteral("URL"), QStringLiteral("http://stale.test/"));
    rig.store.set(QStringLiteral("CheckURL"), QStringLiteral("http://stale.test/"));
    if (c.lookupFails)
        rig.lookup.failure = RuntimeError(ErrorNumber::Overflow);
    else
        rig.lookup.address = c.lookup;
    rig.clock.current = c.now;
    rig.browser.failNavigate = c.fault == Fault::Navigate;
    if (c.fault == Fault::SaveUpTime)
        rig.store.failingKey = QStringLiteral("UpTime");
    // Only entries of type 4 fail, so the error entry of type 1 that reports the failure can still
    // be written.
    if (c.fault == Fault::InformationEntry)
        rig.log.failingType = 4;

    qint32 state = c.stateBefore;
    rig.monitor.tmrCheck_Timer(state);

    QCOMPARE(int(state), int(c.stateAfter));
    QCOMPARE(rig.journal.calls, c.calls);
    QCOMPARE(rig.store.stored(QStringLiteral("IPAddress")), c.addressAfter);
    QCOMPARE(rig.store.stored(QStringLiteral("UpTime")), c.upTimeAfter);
    QCOMPARE(rig.log.entries, c.entries);
    // One tick makes one lookup, also in the rows where it fails or where a later step does.
    QCOMPARE(rig.lookup.calls, 1);
    // Never the fields' keys: the tick takes those texts from the fields.
    for (const QString& key : std::as_const(rig.store.reads))
        QVERIFY2(key == QLatin1String("IPAddress") || key == QLatin1String("UpTime") ||
                     key == QLatin1String("Retries") || key == QLatin1String("Confirmed") ||
                     key == QLatin1String("UpTimeSeen"),
                 qPrintable(key));
    // Whatever else a tick reads, it looks at the stored address first. A tick whose lookup fails
    // may read nothing, hence the condition.
    if (!rig.store.reads.isEmpty())
        QCOMPARE(rig.store.reads.first(), QStringLiteral("IPAddress"));
}

void TestMonitor::tickDuringTickIsSkipped()
{
    Rig rig;
    qint32 state = StateIdle;
    // Limits the callback to one nested tick. It stays installed for the later ticks of this test,
    // where the count is past 0 and it does nothing.
    int nested = 0;
    rig.lookup.duringLookup = [&] {
        if (nested++ == 0)
            rig.monitor.tmrCheck_Timer(state); // a tick that falls due while the message box is open
    };
    rig.monitor.tmrCheck_Timer(state);
    // The nested tick returned before its own lookup; otherwise there would be two calls, and
    // possibly two requests for one address change.
    QCOMPARE(rig.lookup.calls, 1);
    QCOMPARE(rig.browser.requested, QStringList{QStringLiteral("http://update.test/u")});
    QCOMPARE(rig.log.entries.size(), 1);

    // The guard is lifted afterwards, also after a failure.
    rig.lookup.failure = RuntimeError(ErrorNumber::Overflow);
    // This tick ends in the lookup's error. If the guard stayed set after it, the last tick would
    // be skipped and the lookup count would stop at 2 instead of 3.
    rig.monitor.tmrCheck_Timer(state);
    rig.lookup.failure.reset();
    // The address found is already stored by now, so a request is seen again only if the marker
    // forces one.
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
    // The first page to complete after an update is the update page itself, so its title says
    // nothing yet: the state goes to checking even when the title happens to match.
    QTest::newRow("updating: any page") << int(StateUpdating) << ok << QStringLiteral("Update") << int(StateChecking)
                                        << Entries();
    QTest::newRow("updating: even the expected title")
        << int(StateUpdating) << ok << ok << int(StateChecking) << Entries();
    QTest::newRow("checking: equal") << int(StateChecking) << ok << ok << int(StateIdle) << confirmed;
    // The title is compared exactly. Letter case, a space at either end and full-width letters
    // each keep the state at checking, with no entry.
    QTest::newRow("checking: other letter case")
        << int(StateChecking) << ok << QStringLiteral("DDNS 更新 ok") << int(StateChecking) << Entries();
    QTest::newRow("checking: a space at the end")
        << int(StateChecking) << ok << ok + QLatin1Char(' ') << int(StateChecking) << Entries();
    QTest::newRow("checking: a space at the start")
        << int(StateChecking) << ok << QLatin1Char(' ') + ok << int(StateChecking) << Entries();
    QTest::newRow("checking: full-width letters")
        << int(StateChecking) << ok << QStringLiteral("ＤＤＮＳ 更新 ＯＫ") << int(StateChecking) << Entries();
    // An empty expected title is not a wildcard: it is met by an empty title and, in the next row,
    // not by a title with text.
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
    // A completed page does not ask for the next one by itself; the check page is requested by the
    // following tick.
    QVERIFY(rig.browser.requested.isEmpty());
    // A confirmation is kept with its time, so that the next run knows it came; nothing else is written.
    if (state == StateIdle && stateBefore == StateChecking) {
        QCOMPARE(rig.store.writes.size(), 1);
        QCOMPARE(rig.store.writes.first(), (QPair<QString, QString>{QStringLiteral("Confirmed"), kNowText}));
    } else {
        QVERIFY(rig.store.writes.isEmpty());
    }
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
    // Differs from the address the lookup finds, so the first tick has a change to report.
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("198.51.100.1"));
    rig.store.failingKey = failingKey;
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(state, qint32(StateUpdating));
    rig.monitor.WB_DocumentComplete(state);
    // The store may still hold the old address, yet these two ticks ask for the check page only:
    // the monitor compares with the update it keeps in memory, visible through unsaved(), until
    // the store takes it.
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
    rig.clock.current = kNow.addSecs(qint64(15) * 60);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.size(), 4);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://update.test/u"));
    // The repeated update meets the same refusal and adds one entry of its own; the ticks between
    // the two updates added none.
    QCOMPARE(rig.log.entries.size(), 2);
    rig.monitor.WB_DocumentComplete(state);

    // The store takes values again: the next tick keeps the update that was refused, and asks nothing.
    rig.store.failingKey.clear();
    rig.clock.current = rig.clock.current.addSecs(30);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.store.stored(QStringLiteral("IPAddress")), text(kAddress));
    // The time kept is that of the update, 9:53:11 plus 15 minutes, not that of the save 30 s
    // later. Otherwise the deadline would move with each late save.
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
    // A page with frames can report completion several times. The first report sets the state to
    // idle, and the second then finds nothing to confirm and writes no second entry.
    rig.monitor.WB_DocumentComplete(state);
    QCOMPARE(state, qint32(StateIdle));
    QCOMPARE(rig.log.entries, (Entries{{4, kConfirmed}}));

    // A failed entry still confirms.
    rig.log.failing = true;
    state = StateChecking;
    // Unlike a tick, which turns its failures into error entries, this call lets the log's failure
    // out to the caller. The state is idle all the same, so it must be set before the entry is
    // attempted.
    QVERIFY_THROWS_EXCEPTION(RuntimeError, rig.monitor.WB_DocumentComplete(state));
    QCOMPARE(state, qint32(StateIdle));
}

void TestMonitor::retriesBackOffOverTwoDays()
{
    // A check title that never matches: the update again after 15 and 15 minutes, then each time twice as
    // long, up to a day.
    Rig rig;
    // Does not match the check title of the fake window, so no check ever confirms. Other tests
    // switch this title to OK to let a confirmation through.
    rig.browser.title = QStringLiteral("Login");
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    const QList<Request> requests = run(rig, state, kNow.addDays(2));
    // The waits behind these times are 15, 15, 30, 60, 120, 240, 480 and 960 minutes. The next
    // would be 1920 but is cut to a day, 1440, which puts the ninth retry at minute 3360, beyond
    // the 2880 of two days.
    QCOMPARE(updateMinutes(requests, kNow), (QList<qint64>{15, 30, 60, 120, 240, 480, 960, 1920}));
    QCOMPARE(rig.store.stored(QStringLiteral("Retries")), text(QStringLiteral("8")));
    QCOMPARE(UpdateMonitor::retrySeconds(8), qint64(86400));
    // Doubling 900 s for the 30th retry would give a number far beyond 32 bits; the result must
    // stay at the one-day limit.
    QCOMPARE(UpdateMonitor::retrySeconds(30), qint64(86400));

    // The check page: at every tick for the first 30 minutes, then every 5 minutes, and at the first tick
    // after each update.
    QDateTime lastUpdate = kNow;
    QDateTime lastCheck;
    int checks = 0;
    for (const Request& r : requests) {
        if (r.address == QLatin1String("http://update.test/u")) {
            lastUpdate = r.time;
            // An invalid time marks that no check has followed this update yet, so the next check
            // is measured from the update and not from a check before it.
            lastCheck = QDateTime();
            continue;
        }
        ++checks;
        const qint64 sinceStart = kNow.secsTo(r.time);
        const qint64 sinceCheck = lastCheck.isValid() ? lastCheck.secsTo(r.time) : -1;
        // Up to minute 30 a check follows the previous one by one tick, or is the first after an
        // update. Later the gap is 300 s, and the first check after an update comes 30 s after it.
        if (sinceStart <= qint64(30) * 60) {
            QVERIFY2(sinceCheck == -1 || sinceCheck == 30, qPrintable(r.time.toString()));
        } else if (lastCheck.isValid()) {
            QVERIFY2(sinceCheck == 300, qPrintable(r.time.toString()));
        } else {
            QCOMPARE(lastUpdate.secsTo(r.time), qint64(30));
        }
        lastCheck = r.time;
    }
    // At one check a tick, two days would be 5760 requests: here 60 in the first half hour, one every 5
    // minutes after it, and one after each of the 8 retries.
    QVERIFY2(checks <= 60 + (2880 - 30) / 5 + 8, qPrintable(QString::number(checks)));
    // The first update at kNow and the eight retries each leave one entry.
    QCOMPARE(rig.log.entries.count({4, kUpdated + kAddress}), 9);
}

void TestMonitor::scheduleStartsAgain_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("confirmation, then a new address") << QStringLiteral("confirmation");
    QTest::newRow("address change") << QStringLiteral("address");
    QTest::newRow("forced update, marker stored") << QStringLiteral("marker");
    QTest::newRow("forced update, asked of the monitor") << QStringLiteral("forced");
}

void TestMonitor::scheduleStartsAgain()
{
    QFETCH(QString, event);
    Rig rig;
    rig.browser.title = QStringLiteral("Login");
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    // Three retries: the next would come an hour after the last.
    QCOMPARE(updateMinutes(run(rig, state, kNow.addSecs(qint64(60) * 60 + 30)), kNow), (QList<qint64>{15, 30, 60}));
    // Ten more minutes without an update bring the run into the middle of the hour's wait, so an
    // update right after the event can only come from the event.
    run(rig, state, kNow.addSecs(qint64(70) * 60));
    if (event == QLatin1String("confirmation")) {
        rig.browser.title = QStringLiteral("OK");
        // Checks are 5 minutes apart by now, so 300 s are needed to be sure that one falls within
        // the run and sees the matching title.
        run(rig, state, rig.clock.current.addSecs(300));
        QCOMPARE(state, qint32(StateIdle));
        rig.browser.title = QStringLiteral("Login");
        // After a confirmation the state is idle, and an unchanged address would bring no update;
        // the new one starts the schedule whose waits are measured below.
        rig.lookup.address = QStringLiteral("198.51.100.9");
    } else if (event == QLatin1String("address")) {
        rig.lookup.address = QStringLiteral("198.51.100.9");
    } else if (event == QLatin1String("marker")) {
        rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("W"));
    } else {
        // Nothing in the store changes in this case: the request for an update lives in the
        // monitor alone.
        rig.monitor.forceUpdate();
    }
    const QDateTime from = rig.clock.current;
    // Fifty minutes are long enough for the two 15 minute waits and end before the third retry,
    // due 30 minutes after the second. If the old count were kept, no retry would fall within this
    // time.
    const QList<Request> after = run(rig, state, from.addSecs(qint64(50) * 60));
    // The update at the next tick, then again 15 and 15 minutes later.
    QCOMPARE(updateMinutes(after, from), (QList<qint64>{0, 15, 30}));
    // The new update put the count back to 0, and the two retries after it raised it to 2.
    QCOMPARE(rig.store.stored(QStringLiteral("Retries")), text(QStringLiteral("2")));
}

void TestMonitor::restartKeepsTheSchedule()
{
    Rig rig;
    rig.browser.title = QStringLiteral("Login");
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    run(rig, state, kNow.addSecs(qint64(61) * 60)); // the third retry at 60 minutes: the next an hour later
    QCOMPARE(rig.store.stored(QStringLiteral("Retries")), text(QStringLiteral("3")));

    // A new run on the same settings: it starts at rest, takes up the checks at its first tick, with the
    // browser shown, and keeps the hour.
    CallJournal journal;
    // The new run gets its own journal, window and browser, so only its own calls are recorded,
    // while store, clock, lookup and log carry over as they would on one machine.
    FakeWindow window{&journal};
    FakeBrowser browser{&journal};
    browser.title = QStringLiteral("Login");
    UpdateMonitor next{{window, browser, rig.store, rig.clock, rig.lookup, rig.log}};
    qint32 restarted = StateIdle;
    // Its first tick finds no address: the one after it takes up the checks.
    rig.lookup.failure = RuntimeError(ErrorNumber::ResolverTryAgain);
    rig.clock.current = kNow.addSecs(qint64(74) * 60 + 30);
    next.tmrCheck_Timer(restarted);
    QCOMPARE(int(restarted), int(StateIdle));
    rig.lookup.failure.reset();
    rig.clock.current = kNow.addSecs(qint64(75) * 60);
    next.tmrCheck_Timer(restarted);
    QCOMPARE(int(restarted), int(StateChecking));
    QCOMPARE(journal.calls, (QStringList{QStringLiteral("visible true"), QStringLiteral("height 4200"),
                                         QStringLiteral("navigate http://check.test/c")}));
    QList<QDateTime> updates;
    // Steps like run(), which always drives the rig's own monitor and so cannot be used for this
    // one.
    while (rig.clock.current < kNow.addSecs(qint64(125) * 60)) {
        rig.clock.current = rig.clock.current.addSecs(30);
        const qsizetype before = browser.requested.size();
        next.tmrCheck_Timer(restarted);
        if (browser.requested.size() > before) {
            if (browser.requested.last() == QLatin1String("http://update.test/u"))
                updates.append(rig.clock.current);
            next.WB_DocumentComplete(restarted);
        }
    }
    // The third retry was made at minute 60 and the wait after it is 60 minutes, so the one update
    // falls on minute 120. A run that counted from its own start would give another time.
    QCOMPARE(updates, QList<QDateTime>{kNow.addSecs(qint64(120) * 60)});

    // Confirmed, a further run rests: nothing pending, nothing asked.
    browser.title = QStringLiteral("OK");
    rig.clock.current = rig.clock.current.addSecs(30);
    next.tmrCheck_Timer(restarted);
    next.WB_DocumentComplete(restarted);
    QCOMPARE(int(restarted), int(StateIdle));
    FakeBrowser thirdBrowser;
    UpdateMonitor third{{window, thirdBrowser, rig.store, rig.clock, rig.lookup, rig.log}};
    qint32 thirdState = StateIdle;
    rig.clock.current = rig.clock.current.addSecs(30);
    third.tmrCheck_Timer(thirdState);
    QCOMPARE(int(thirdState), int(StateIdle));
    QVERIFY(thirdBrowser.requested.isEmpty());
    // A run with nothing pending leaves its browser hidden, in contrast to the restart above,
    // which shows it to take up the checks.
    QVERIFY(!thirdBrowser.shown);
}

void TestMonitor::upTimeInTheFutureCountsAsNow()
{
    // The clock came back from a day ahead: the update time stored then lies a day in the future.
    Rig rig;
    rig.store.set(QStringLiteral("IPAddress"), kAddress);
    // Taken literally, this time would hold the next update back for a day and 15 minutes. It is
    // counted from the tick that first sees it, so the update comes after 15 minutes and then
    // stores a time that is no longer ahead.
    rig.store.set(QStringLiteral("UpTime"), QStringLiteral("2026/12/19 9:53:11"));
    rig.store.set(QStringLiteral("Retries"), QStringLiteral("0"));
    rig.browser.title = QStringLiteral("Login");
    qint32 state = StateChecking;
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested, QStringList{QStringLiteral("http://check.test/c")});
    rig.monitor.WB_DocumentComplete(state);
    const QList<Request> requests = run(rig, state, kNow.addSecs(qint64(16) * 60));
    QCOMPARE(updateMinutes(requests, kNow), QList<qint64>{15});
    QCOMPARE(rig.store.stored(QStringLiteral("UpTime")), text(QStringLiteral("2026/12/18 10:08:11")));
}

void TestMonitor::upTimeInTheFutureKeepsItsFirstSightAcrossRestarts()
{
    // Confirmed with the clock years ahead; the clock then came back. The 25 days count from the first run
    // that saw the update time ahead of it, however often the program starts again.
    Rig rig;
    const QString ahead = QStringLiteral("2030/1/1 0:00:00");
    rig.store.set(QStringLiteral("IPAddress"), kAddress);
    rig.store.set(QStringLiteral("UpTime"), ahead);
    rig.store.set(QStringLiteral("Confirmed"), ahead);
    rig.store.set(QStringLiteral("Retries"), QStringLiteral("0"));
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    // The text holds the time of the first sight and, in parentheses, the update time it belongs
    // to: 2026/12/18 9:53:11 (2030/1/1 0:00:00).
    QCOMPARE(rig.store.stored(QStringLiteral("UpTimeSeen")), text(kNowText + QStringLiteral(" (") + ahead + u')'));
    // The second start is 30 s short of 25 days. Were the first sight renewed at each start, the
    // run at day 20 would push the update out to day 45.
    for (const qint64 seconds : {qint64(20) * 86400, qint64(25) * 86400 - 30}) {
        rig.clock.current = kNow.addSecs(seconds);
        FakeBrowser browser;
        UpdateMonitor restarted{{rig.window, browser, rig.store, rig.clock, rig.lookup, rig.log}};
        qint32 restartedState = StateIdle;
        restarted.tmrCheck_Timer(restartedState);
        QVERIFY2(browser.requested.isEmpty(), qPrintable(rig.clock.current.toString()));
    }
    rig.clock.current = kNow.addDays(25);
    FakeBrowser browser;
    UpdateMonitor restarted{{rig.window, browser, rig.store, rig.clock, rig.lookup, rig.log}};
    qint32 restartedState = StateIdle;
    restarted.tmrCheck_Timer(restartedState);
    QCOMPARE(browser.requested, QStringList{QStringLiteral("http://update.test/u")});
    // Day 25 after 18 December is 12 January. The future time is replaced by the real one, so
    // later runs count from the update as usual.
    QCOMPARE(rig.store.stored(QStringLiteral("UpTime")), text(QStringLiteral("2027/1/12 9:53:11")));
}

void TestMonitor::daylightSavingIsWallClockTime_data()
{
    QTest::addColumn<QString>("upTime");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QTime>("time"); // the clock now, in Central European time
    QTest::addColumn<bool>("updates");
    // The deadline is 15 minutes on the clock, whatever the clock did in between.
    QTest::newRow("spring forward: 74 minutes on the clock, 14 passed")
        << QStringLiteral("2026/3/29 1:50:00") << QDate(2026, 3, 29) << QTime(3, 4) << true;
    // From 1:55 to the second 2:05 of that night 70 minutes pass, but the clock shows a difference
    // of 10, below the limit, so the check page is asked for.
    QTest::newRow("fall back: 10 minutes on the clock, 70 passed")
        << QStringLiteral("2026/10/25 1:55:00") << QDate(2026, 10, 25) << QTime(2, 5) << false;
    // 2:30 does not exist that night, yet the stored text must be read as a plain clock reading
    // and not as an unreadable date. To 3:00 it is 30 minutes, so the update is made, with no
    // error entry.
    QTest::newRow("an update time in the hour the clock skipped")
        << QStringLiteral("2026/3/29 2:30:00") << QDate(2026, 3, 29) << QTime(3, 0) << true;
}

void TestMonitor::daylightSavingIsWallClockTime()
{
    QFETCH(QString, upTime);
    QFETCH(QDate, day);
    QFETCH(QTime, time);
    QFETCH(bool, updates);
    // Central European time by its rule, which needs no zone database; put back in cleanup().
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // The C library may have the old zone cached; this makes it read TZ again. The rows' times are
    // built only afterwards, because their meaning depends on the zone.
    tzset();
    // Makes sure that the rule took effect. In a zone without the gap at 2:30 the rows would pass
    // without testing a clock change.
    QVERIFY2(!QDateTime(QDate(2026, 3, 29), QTime(2, 30)).isValid(), "the zone has no gap in spring");
    Rig rig;
    rig.store.set(QStringLiteral("IPAddress"), kAddress);
    rig.store.set(QStringLiteral("UpTime"), upTime);
    rig.store.set(QStringLiteral("Retries"), QStringLiteral("0"));
    rig.clock.current = QDateTime(day, time);
    qint32 state = StateChecking;
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested,
             QStringList{updates ? QStringLiteral("http://update.test/u") : QStringLiteral("http://check.test/c")});
    QCOMPARE(rig.log.entries, updates ? Entries({{4, kUpdated + kAddress}}) : Entries());
}

void TestMonitor::cleanup()
{
    // TZ set to an empty text does not mean the system's own zone, so a variable that was not set
    // before has to be removed, not emptied.
    if (m_zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", m_zone);
    // Needed after the variable is put back, or the next test would still run in the zone of this
    // one.
    tzset();
}

void TestMonitor::keepAliveAfterTwentyFiveDays()
{
    Rig rig;
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    // Set only after the update page has completed; the check page of the next tick then shows the
    // matching title and confirms.
    rig.browser.title = QStringLiteral("OK");
    rig.clock.current = kNow.addSecs(30);
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    QCOMPARE(int(state), int(StateIdle));
    // The confirmation is 30 s younger than the update. The 25 days below run from the update at
    // 9:53:11, as a count from the confirmation would make the request one tick later.
    QCOMPARE(rig.store.stored(QStringLiteral("Confirmed")), text(QStringLiteral("2026/12/18 9:53:41")));

    // Nothing for 25 days less a tick, from a run started in the meantime too.
    FakeBrowser browser;
    UpdateMonitor later{{rig.window, browser, rig.store, rig.clock, rig.lookup, rig.log}};
    qint32 laterState = StateIdle;
    rig.clock.current = kNow.addDays(25).addSecs(-30);
    later.tmrCheck_Timer(laterState);
    QVERIFY(browser.requested.isEmpty());
    rig.clock.current = kNow.addDays(25);
    later.tmrCheck_Timer(laterState);
    QCOMPARE(browser.requested, QStringList{QStringLiteral("http://update.test/u")});
    QCOMPARE(int(laterState), int(StateUpdating));
    // The keep-alive is a fresh update and not a retry, so the count starts at 0 and the short
    // waits apply if it stays unconfirmed.
    QCOMPARE(rig.store.stored(QStringLiteral("Retries")), text(QStringLiteral("0")));
    QCOMPARE(rig.log.entries.last(), (Entry{4, kUpdated + kAddress}));

    // Confirmed as usual, and then at rest again.
    browser.title = QStringLiteral("OK");
    later.WB_DocumentComplete(laterState);
    rig.clock.current = rig.clock.current.addSecs(30);
    later.tmrCheck_Timer(laterState);
    later.WB_DocumentComplete(laterState);
    QCOMPARE(int(laterState), int(StateIdle));
    // A day later nothing more is asked: the two requests are the keep-alive and its check page,
    // and the 25 days count anew.
    rig.clock.current = rig.clock.current.addDays(1);
    later.tmrCheck_Timer(laterState);
    QCOMPARE(browser.requested.size(), 2);
}

void TestMonitor::unreadableDatesCountAsLongAgo_data()
{
    QTest::addColumn<QString>("confirmed"); // empty: never stored
    QTest::addColumn<QString>("upTime");
    QTest::addColumn<QString>("retries");
    QTest::addColumn<QString>("request"); // what the first tick of a run asks for: "update", "check" or ""
    QTest::addColumn<Entries>("entries");
    const auto ago = [](qint64 seconds) { return kNow.addSecs(-seconds).toString(QStringLiteral("yyyy/M/d H:mm:ss")); };
    const qint64 day = 86400;
    const Entry updated{4, kUpdated + kAddress};
    // Reported as type 1 with the name of the setting. When both dates are unreadable, the row
    // below expects an entry for Confirmed only.
    const Entry confirmed{1, kUnreadableDate + QStringLiteral("Confirmed")};
    const Entry upTime{1, kUnreadableDate + QStringLiteral("UpTime")};
    QTest::newRow("Confirmed not a date, the update 26 days old")
        << QStringLiteral("garbage") << ago(26 * day) << QStringLiteral("0") << QStringLiteral("update")
        << Entries{confirmed, updated};
    QTest::newRow("UpTime not a date, the confirmation 26 days old")
        << ago(26 * day) << QStringLiteral("garbage") << QStringLiteral("0") << QStringLiteral("update")
        << Entries{upTime, updated};
    QTest::newRow("neither a date") << QStringLiteral("garbage") << QStringLiteral("garbage") << QStringLiteral("0")
                                    << QStringLiteral("update") << Entries{confirmed, updated};
    // No confirmation is stored, but Retries is, and that is enough to treat the update as
    // pending. Its unreadable time counts as long past, so the update is due at once.
    QTest::newRow("UpTime not a date, an update never confirmed")
        << QString() << QStringLiteral("garbage") << QStringLiteral("1") << QStringLiteral("update")
        << Entries{upTime, updated};
    // The readable UpTime is only a minute old, so the unreadable confirmation, taken as older
    // than it, leaves the update unconfirmed: all three ticks ask for the check page.
    QTest::newRow("Confirmed not a date, the update a minute old: its confirmation awaited")
        << QStringLiteral("garbage") << ago(60) << QStringLiteral("0") << QStringLiteral("check") << Entries{confirmed};
    QTest::newRow("readable, 25.9 days old: the keep-alive")
        << ago(qint64(25.9 * day)) << ago(qint64(25.9 * day)) << QStringLiteral("0") << QStringLiteral("update")
        << Entries{updated};
    // A confirmation later than the update confirms it, however far ahead it lies. The age is
    // taken from UpTime, 26 days, so the keep-alive is due.
    QTest::newRow("Confirmed far in the future: the keep-alive of a confirmed update")
        << QStringLiteral("9999/12/31 23:59:59") << ago(26 * day) << QStringLiteral("0") << QStringLiteral("update")
        << Entries{updated};
    // Without Confirmed and Retries there is no sign of a pending or confirmed update, so at rest
    // the unreadable date brings neither an update nor an entry.
    QTest::newRow("UpTime not a date, nothing else of this program's: nothing, as always")
        << QString() << QStringLiteral("garbage") << QString() << QString() << Entries();
}

void TestMonitor::unreadableDatesCountAsLongAgo()
{
    // What a run finds stored at its first tick, the address unchanged: a date it cannot read never stops
    // the registration from being kept, and it is made again once, not at every start.
    QFETCH(QString, confirmed);
    QFETCH(QString, upTime);
    QFETCH(QString, retries);
    QFETCH(QString, request);
    Rig rig;
    FakeHistory history;
    UpdateMonitor monitor{{rig.window, rig.browser, rig.store, rig.clock, rig.lookup, rig.log, nullptr, &history}};
    rig.store.set(QStringLiteral("IPAddress"), kAddress);
    rig.store.set(QStringLiteral("UpTime"), upTime);
    if (!confirmed.isEmpty())
        rig.store.set(QStringLiteral("Confirmed"), confirmed);
    if (!retries.isEmpty())
        rig.store.set(QStringLiteral("Retries"), retries);
    qint32 state = StateIdle;
    // No completion is reported here. After an update the state therefore stays at updating and
    // the later two ticks ask for nothing, while a run that checks asks at each of the three.
    for (int tick = 0; tick < 3; ++tick) {
        monitor.tmrCheck_Timer(state);
        rig.clock.current = rig.clock.current.addSecs(30);
    }
    const QStringList asked = request.isEmpty() ? QStringList()
                              : request == QLatin1String("update")
                                  ? QStringList{QStringLiteral("http://update.test/u")}
                                  : QStringList(3, QStringLiteral("http://check.test/c"));
    QCOMPARE(rig.browser.requested.mid(0, asked.size()), asked);
    QTEST(rig.log.entries, "entries");
    for (const Entry& entry : rig.log.entries) {
        if (entry.first == 1)
            QVERIFY(std::any_of(history.kept.cbegin(), history.kept.cend(), [&entry](const History::Event& e) {
                return e.kind == History::Kind::Error && e.text == entry.second;
            }));
    }

    // The next run finds the update made: it waits for its confirmation and makes no second one.
    FakeBrowser browser;
    // Starts idle on what the first run left in the store. If the unreadable date had not been
    // replaced by that run's update, each start would send another one.
    UpdateMonitor next{{rig.window, browser, rig.store, rig.clock, rig.lookup, rig.log}};
    qint32 nextState = StateIdle;
    next.tmrCheck_Timer(nextState);
    QVERIFY2(!browser.requested.contains(QStringLiteral("http://update.test/u")),
             qPrintable(browser.requested.join(u' ')));
}

void TestMonitor::failedReadIsNoChange()
{
    // The settings file is there and cannot be read (no descriptors left, say): the tick knows nothing of
    // the registered address, so it makes no update, says so once, and the next tick reads again.
    Rig rig;
    // A different address, so the update would follow if it could be read. A failed read must not
    // pass for an empty store either, which would bring an update as on a first tick.
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("198.51.100.1"));
    rig.store.failingReads = true;
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    QVERIFY(rig.browser.requested.isEmpty());
    QCOMPARE(int(state), int(StateIdle));
    QCOMPARE(rig.log.entries,
             (Entries{{1, QStringLiteral("tmrCheck_Timer_Error(20)=75:Path/File access error: the settings file "
                                         "cannot be read")}}));
    QVERIFY(rig.store.writes.isEmpty());

    rig.store.failingReads = false;
    rig.clock.current = kNow.addSecs(30);
    rig.monitor.tmrCheck_Timer(state);
    // The failed tick left no trace in state or store, so the first tick that can read again finds
    // the change and makes the update it missed.
    QCOMPARE(rig.browser.requested, QStringList{QStringLiteral("http://update.test/u")});
    QCOMPARE(rig.log.entries.last(), (Entry{4, kUpdated + kAddress}));
}

void TestMonitor::forcedUpdateWhileRefusedSaveIsRemembered_data()
{
    QTest::addColumn<QString>("failingKey");
    QTest::newRow("IPAddress refused: no marker can be stored") << QStringLiteral("IPAddress");
    QTest::newRow("UpTime refused: the marker is stored") << QStringLiteral("UpTime");
}

void TestMonitor::forcedUpdateWhileRefusedSaveIsRemembered()
{
    QFETCH(QString, failingKey);
    Rig rig;
    rig.store.set(QStringLiteral("IPAddress"), QStringLiteral("198.51.100.1"));
    rig.store.failingKey = failingKey;
    qint32 state = StateIdle;
    rig.monitor.tmrCheck_Timer(state);
    rig.monitor.WB_DocumentComplete(state);
    QVERIFY(rig.monitor.unsaved().has_value());
    rig.clock.current = kNow.addSecs(30);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.size(), 2);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://check.test/c"));

    // The user's forced update, as the window makes it: the marker stored where the store takes it.
    rig.monitor.forceUpdate();
    try {
        Settings::write(rig.store, Settings::Key::IPAddress, QLatin1String(Settings::ForceUpdateMarker));
    } catch (const RuntimeError&) {
    }
    rig.clock.current = kNow.addSecs(60);
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.size(), 3);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://update.test/u"));
    QCOMPARE(int(state), int(StateUpdating));
    // The remembered update is replaced by the forced one, so the deadline runs from 60 s after
    // kNow and not from the first update.
    QCOMPARE(rig.monitor.unsaved()->time, kNow.addSecs(60));

    // One forced update is one request.
    rig.monitor.WB_DocumentComplete(state);
    rig.clock.current = kNow.addSecs(90);
    // In the UpTime row the update was asked for in two ways. One request has to settle both, so
    // this tick only checks.
    rig.monitor.tmrCheck_Timer(state);
    QCOMPARE(rig.browser.requested.last(), QStringLiteral("http://check.test/c"));
}

void TestMonitor::addressMissingIsToldAfterTenMinutes_data()
{
    QTest::addColumn<int>("missing");
    QTest::newRow("lookup fails") << 0;
    QTest::newRow("no address found") << 1;
    QTest::newRow("the address URL fails, its last answer kept") << 2;
}

void TestMonitor::addressMissingIsToldAfterTenMinutes()
{
    QFETCH(int, missing);
    Rig rig;
    FakeNotices notices;
    FakeHistory history;
    UpdateMonitor monitor{{rig.window, rig.browser, rig.store, rig.clock, rig.lookup, rig.log, &notices, &history}};
    // In each row the stored address agrees with what the lookup can give, empty or kept from
    // before, so no update gets in the way of the count.
    rig.store.set(QStringLiteral("IPAddress"), missing == 2 ? kAddress : QString());
    if (missing == 0)
        rig.lookup.failure = RuntimeError(ErrorNumber::ResolverTryAgain);
    else if (missing == 1)
        rig.lookup.address = QString();
    else
        rig.lookup.stale = true;
    qint32 state = StateIdle;
    const auto tickUntil = [&](const QDateTime& until) {
        // Ticks first and moves the clock afterwards, so there is no tick at `until` itself,
        // unlike in run(). The first stretch ends with the tick at 9:30, and the tick at exactly
        // 10:00 opens the second and gives the notice.
        for (; rig.clock.current < until; rig.clock.current = rig.clock.current.addSecs(30))
            monitor.tmrCheck_Timer(state);
    };
    tickUntil(kNow.addSecs(qint64(10) * 60));
    QVERIFY(notices.shown.isEmpty());
    tickUntil(kNow.addSecs(qint64(40) * 60));
    QCOMPARE(notices.shown.size(), 1);
    QCOMPARE(notices.shown.first().first, UserNotices::Episode::AddressMissing);
    QVERIFY(notices.ended.isEmpty());

    // All three ways of missing the address are put right, whichever the row used. The clock
    // stands at 40:00, so the next tick there ends the episode, the time the history check
    // expects.
    rig.lookup.failure.reset();
    rig.lookup.stale = false;
    rig.lookup.address = kAddress;
    tickUntil(rig.clock.current.addSecs(qint64(5) * 60));
    QCOMPARE(notices.ended, QList<UserNotices::Episode>{UserNotices::Episode::AddressMissing});
    QCOMPARE(notices.shown.size(), 1);

    // The history keeps the episode too: when it began to count and when it was over.
    QList<History::Event> episode;
    // Other events can be kept as well, so the two of this episode are picked out by the words
    // both texts begin with.
    for (const History::Event& event : std::as_const(history.kept)) {
        if (event.text.startsWith(QStringLiteral("このコンピューターのアドレスが")))
            episode.append(event);
    }
    QCOMPARE(episode.size(), 2);
    QCOMPARE(episode.at(0).kind, History::Kind::Error);
    QCOMPARE(episode.at(0).time, kNow.addSecs(qint64(10) * 60));
    QCOMPARE(episode.at(0).text, QStringLiteral("このコンピューターのアドレスが10分間見つかりません。"));
    QCOMPARE(episode.at(1).kind, History::Kind::Recovery);
    QCOMPARE(episode.at(1).time, kNow.addSecs(qint64(40) * 60));
    QCOMPARE(episode.at(1).text, QStringLiteral("このコンピューターのアドレスがまた見つかりました。"));
}

void TestMonitor::unkeptSettingsAreToldOnce()
{
    Rig rig;
    FakeNotices notices;
    UpdateMonitor monitor{{rig.window, rig.browser, rig.store, rig.clock, rig.lookup, rig.log, &notices}};
    rig.store.failingKey = QStringLiteral("UpTime");
    qint32 state = StateIdle;
    // Forty ticks are 20 minutes of a store that keeps refusing UpTime, and the user is told once,
    // not at each tick.
    for (int tick = 0; tick < 40; ++tick) {
        monitor.tmrCheck_Timer(state);
        monitor.WB_DocumentComplete(state);
        rig.clock.current = rig.clock.current.addSecs(30);
    }
    QCOMPARE(notices.shown.size(), 1);
    QCOMPARE(notices.shown.first().first, UserNotices::Episode::SettingsUnkept);
    QVERIFY(notices.ended.isEmpty());
    rig.store.failingKey.clear();
    // With the key accepted again this one tick saves the remembered update, and the episode ends
    // with it.
    monitor.tmrCheck_Timer(state);
    QCOMPARE(notices.ended, QList<UserNotices::Episode>{UserNotices::Episode::SettingsUnkept});
    // The texts shown to the user must not carry the address of a page.
    for (const auto& shown : std::as_const(notices.shown))
        QVERIFY2(!shown.second.contains(QLatin1String("http")), qPrintable(shown.second));
}

void TestMonitor::loadFailureIsToldForTheUpdatePageOnly_data()
{
    QTest::addColumn<int>("stateBefore");
    QTest::addColumn<Entries>("entries");
    QTest::newRow("the update page") << int(StateUpdating)
                                     << Entries{{1, QStringLiteral("Tolvane クイックアップデートのページから応答が"
                                                                   "ありません。 理由=net::ERR_CONNECTION_REFUSED")}};
    QTest::newRow("a check page") << int(StateChecking) << Entries();
    QTest::newRow("at rest") << int(StateIdle) << Entries();
}

void TestMonitor::loadFailureIsToldForTheUpdatePageOnly()
{
    QFETCH(int, stateBefore);
    Rig rig;
    rig.browser.failure = QStringLiteral("net::ERR_CONNECTION_REFUSED");
    // The browser shows a page of its own after a failed load, so the title cannot tell a failure;
    // the failure text has to.
    rig.browser.title = QStringLiteral("ページが応答しません");
    qint32 state = stateBefore;
    rig.monitor.WB_DocumentComplete(state);
    QTEST(rig.log.entries, "entries");
    // Even a failed update page moves the state on to checking, so the checks and the timed
    // retries take over from there. A failed check page leaves the state as it is.
    QCOMPARE(int(state), stateBefore == StateUpdating ? int(StateChecking) : stateBefore);
}

// No application object is created: the tests call the monitor directly and need no event loop.
// The moc file is included after the class because Q_OBJECT is used in a source file and not in a
// header.
QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
