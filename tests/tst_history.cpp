/*
 * Exercises HistoryFile on a real temporary folder and compares the bytes and permission bits on
 * disk with what the object reports, then puts UpdateMonitor and the dialog on top of it. Before
 * each test init() points XDG_STATE_HOME at a fresh folder, so a HistoryFile built without
 * arguments and path() name the same file. A second run of the program is played by building
 * another HistoryFile on that path once the first has written. The monitor and dialog tests use
 * fakes for the window, clock, browser and address source, so every expected time can be worked
 * out from the ticks or offsets.
 */
#include "app/HistoryDialog.h"
#include "app/frmTolvane.h"
#include "monitor/HistoryFile.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/SettingsFolder.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <sys/stat.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty one, so comparing with real
// text also fails when the file is missing.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat rather than stat, so that a link reports its own mode and not its target's. The mask drops
// the file type, and 0 stands for a file that is not there, which cannot pass for 0600.
mode_t modeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// The history file and its dialog: what the user can read back of what happened while nobody watched.
class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void defaultPathIsTheStateFolder();
    void keepsTheLastThousandOwnerOnly();
    void eventIsOneLine_data();
    void eventIsOneLine();
    void addingMakesTheFileOwnerOnly();
    void neverFollowsALink_data();
    void neverFollowsALink();
    void monitorWritesOnlyWhatHappened();
    void dialogShowsNewestFirst();

private:
    // Held as a member so that the folder outlives init(); QTemporaryDir removes its folder when
    // it is destroyed.
    std::unique_ptr<QTemporaryDir> m_state;
    // Spelled out here rather than taken from HistoryFile, so that comparing it with defaultPath()
    // means something.
    QString path() const { return m_state->filePath(QStringLiteral("Kelpmoor/Tolvane/history.log")); }
};

// Qt Test calls this before every test function and every data row, so no row sees the events of
// the row before it.
void TestHistory::init()
{
    m_state = std::make_unique<QTemporaryDir>();
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state->path()));
}

void TestHistory::defaultPathIsTheStateFolder()
{
    QCOMPARE(HistoryFile::defaultPath(), path());
    // Without the variable the path falls back to the home folder. This test asks for the path and
    // records nothing, so the user's real history is left alone, and the next init() sets the
    // variable again.
    qunsetenv("XDG_STATE_HOME");
    QCOMPARE(HistoryFile::defaultPath(),
             QDir::homePath() + QStringLiteral("/.local/state/Kelpmoor/Tolvane/history.log"));
}

void TestHistory::keepsTheLastThousandOwnerOnly()
{
    // Event i is stamped i minutes after 09:00. Event 5 is therefore 09:05, and event 1004 is 16
    // hours 44 minutes later, 01:44 on the next day.
    const QDateTime start(QDate(2026, 12, 18), QTime(9, 0));
    QStringList problems;
    {
        HistoryFile history(HistoryFile::defaultPath(), [&](const QString& p) { problems.append(p); });
        // Five more than the 1000 that are kept, so events 0 to 4 must fall off the front.
        for (int i = 0; i < 1005; ++i) {
            history.record(start.addSecs(qint64(i) * 60), History::Kind::Update, QStringLiteral("event %1").arg(i));
            // Looked at while the object is still alive: the line has to be on disk when record()
            // returns, not when the destructor runs.
            if (i == 0) {
                // Written as it happens, owner-only from the start.
                QCOMPARE(contents(path()), QByteArray("2026-12-18 09:00:00\tupdate\tevent 0\n"));
                QCOMPARE(modeOf(path()), mode_t(0600));
            }
        }
        QCOMPARE(history.events().size(), 1000);
    }
    // Checked after the scope has closed, so a problem reported by the destructor would count too.
    QVERIFY(problems.isEmpty());
    const QList<QByteArray> lines = contents(path()).split('\n');
    QCOMPARE(lines.size(), 1001); // and the empty text after the last line end
    QCOMPARE(lines.first(), QByteArray("2026-12-18 09:05:00\tupdate\tevent 5"));
    QCOMPARE(lines.at(999), QByteArray("2026-12-19 01:44:00\tupdate\tevent 1004"));
    QCOMPARE(modeOf(path()), mode_t(0600));
    // The rewrites must not leave a file with this suffix beside the history.
    QVERIFY(!QFileInfo::exists(path() + QStringLiteral(".new")));

    // The next run reads them back, and a file another program left readable becomes owner-only again.
    QVERIFY(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    HistoryFile again;
    QCOMPARE(again.events().size(), 1000);
    QCOMPARE(again.events().first().text, QStringLiteral("event 5"));
    QCOMPARE(again.events().last().time, start.addSecs(qint64(1004) * 60));
    // A tab separates the fields and a line break ends the event, so either one in the text would
    // spoil the line; each is written as a space. One day after the start is 09:00 on the 19th,
    // later than event 1004, so the order by time holds.
    again.record(start.addDays(1), History::Kind::Error, QStringLiteral("tab\tand\nline"));
    QCOMPARE(modeOf(path()), mode_t(0600));
    // Still 1000 lines and the empty last piece: the new event pushed out event 5.
    QCOMPARE(contents(path()).split('\n').size(), 1001);
    QVERIFY(contents(path()).endsWith("2026-12-19 09:00:00\terror\ttab and line\n"));
}

void TestHistory::eventIsOneLine_data()
{
    // The kind travels as an int, which QCOMPARE can print, and the test casts it back.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("line"); // as the file holds it
    const QByteArray time = "2026-12-18 09:00:00\t";
    QTest::newRow("a tab") << int(History::Kind::Error) << QStringLiteral("a\tb") << time + "error\ta b\n";
    QTest::newRow("a line break") << int(History::Kind::Error) << QStringLiteral("a\nb") << time + "error\ta b\n";
    QTest::newRow("a carriage return") << int(History::Kind::Error) << QStringLiteral("b\rc") << time + "error\tb c\n";
    // Each of the two characters becomes a space of its own, so CRLF leaves two spaces and not
    // one.
    QTest::newRow("CRLF") << int(History::Kind::Update) << QStringLiteral("a\r\nb") << time + "update\ta  b\n";
    QTest::newRow("Japanese") << int(History::Kind::Confirmation) << QStringLiteral("確認しました。")
                              << time + "confirmation\t確認しました。\n";
    QTest::newRow("a recovery") << int(History::Kind::Recovery)
                                << QStringLiteral("このコンピューターのアドレスがまた見つかりました。")
                                << time + "recovery\tこのコンピューターのアドレスがまた見つかりました。\n";
    QTest::newRow("a retry") << int(History::Kind::Retry) << QStringLiteral("r") << time + "retry\tr\n";
}

void TestHistory::eventIsOneLine()
{
    // An event is one line of the file, whatever its text holds, and reads back as the same kind.
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QByteArray, line);
    const QDateTime time(QDate(2026, 12, 18), QTime(9, 0));
    {
        HistoryFile history;
        history.record(time, History::Kind(kind), text);
        // The second event shows where the first one ended: a lost or doubled line end would
        // change the bytes between them.
        history.record(time, History::Kind::Update, QStringLiteral("next"));
    }
    QCOMPARE(contents(path()), line + "2026-12-18 09:00:00\tupdate\tnext\n");
    // Built after the writer's scope has closed, so what it knows comes from the file alone.
    const HistoryFile again;
    QCOMPARE(again.events().size(), 2);
    QCOMPARE(int(again.events().first().kind), kind);
    QCOMPARE(again.events().first().time, time);
}

void TestHistory::addingMakesTheFileOwnerOnly()
{
    // Another program left the file readable to everyone: the next event added to it makes it the user's.
    const QDateTime time(QDate(2026, 12, 18), QTime(9, 0));
    // The temporary is gone at the end of this statement, so no HistoryFile is alive while the
    // permissions are loosened.
    HistoryFile(HistoryFile::defaultPath()).record(time, History::Kind::Update, QStringLiteral("one"));
    QVERIFY(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    // Confirms the starting point; without it the 0600 below could pass without anything having
    // been tightened.
    QCOMPARE(modeOf(path()), mode_t(0644));
    HistoryFile history;
    history.record(time.addSecs(60), History::Kind::Confirmation, QStringLiteral("two"));
    QCOMPARE(modeOf(path()), mode_t(0600));
    // Two line ends: tightening the mode kept the first event.
    QCOMPARE(contents(path()).count('\n'), 2);
}

void TestHistory::neverFollowsALink_data()
{
    QTest::addColumn<int>("before"); // events already kept: the link is met when adding and when writing anew
    QTest::newRow("adding to the file") << 0;
    QTest::newRow("writing the file anew") << 1000;
}

// The link is put in place after the HistoryFile was built, as if the file had been swapped under
// a running program. With 0 events before it, the next event is an addition; with 1000 the list is
// full, so the next one drops the oldest and the file is written anew. Either way the target must
// keep its bytes and its mode.
void TestHistory::neverFollowsALink()
{
    QFETCH(int, before);
    const QString target = m_state->filePath(QStringLiteral("notes.txt"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the user's own\n");
    file.close();
    // A mode other than 0600, so that a permission change made through the link would show on the
    // target.
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QStringList problems;
    HistoryFile history(path(), [&](const QString& p) { problems.append(p); });
    const QDateTime start(QDate(2026, 12, 18), QTime(9, 0));
    for (int i = 0; i < before; ++i)
        history.record(start, History::Kind::Update, QStringLiteral("x"));
    // With no events before it there is no file yet and this fails, which is why the result is not
    // checked. The folder may be missing then too, hence the mkpath below.
    QFile::remove(path());
    QVERIFY(QDir().mkpath(QFileInfo(path()).absolutePath()));
    QVERIFY(QFile::link(target, path()));
    for (int i = 0; i < 3; ++i)
        history.record(start, History::Kind::Confirmation, QStringLiteral("確認しました。"));
    QCOMPARE(contents(target), QByteArray("the user's own\n"));
    QCOMPARE(modeOf(target), mode_t(0644));
    // The link itself must still be there: it is neither followed nor replaced by a regular file.
    QVERIFY(QFileInfo(path()).isSymLink());
    QCOMPARE(problems.size(), 1); // once, not for every event
    QVERIFY2(problems.first().startsWith(QStringLiteral("履歴を保存できません: ")), qPrintable(problems.first()));
}

void TestHistory::monitorWritesOnlyWhatHappened()
{
    FakeWindow window;
    FakeBrowser browser;
    FakeStore store;
    FakeClock clock;
    FakeAddressSource lookup;
    FakeLog log;
    HistoryFile history;
    // The monitor gets pointers and references to these locals, so it is declared last and
    // destroyed first.
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log, nullptr, &history}};
    qint32 state = StateIdle;
    // One timer event, then 30 seconds on the clock: 20 ticks are 10 minutes.
    const auto tick = [&] {
        monitor.tmrCheck_Timer(state);
        clock.current = clock.current.addSecs(30);
    };
    // The whole cycle of an update: the first tick starts it and the page loads, the title turns
    // to OK, and the load after the second tick confirms it. The state must be idle again before
    // the quiet ticks begin.
    tick();
    monitor.WB_DocumentComplete(state);
    browser.title = QStringLiteral("OK");
    tick();
    monitor.WB_DocumentComplete(state);
    QCOMPARE(int(state), int(StateIdle));
    const QByteArray written = contents(path());
    QFileInfo before(path());
    // Ticks that change nothing write nothing; a failure that repeats is one event.
    for (int i = 0; i < 20; ++i)
        tick();
    // Two ticks of the cycle and twenty quiet ones have passed, 11 minutes in all, so a cycle
    // begun at 09:53:11 meets its first failure at 10:04:11, the time expected below.
    lookup.failure = RuntimeError(ErrorNumber::ResolverTryAgain);
    for (int i = 0; i < 20; ++i)
        tick();
    lookup.failure.reset();
    tick();
    const QList<QByteArray> lines = contents(path()).split('\n');
    QVERIFY(contents(path()).startsWith(written));
    // Three events and the empty text after the last line end. Neither the nineteen repeats of the
    // failure nor the good tick after it adds a line.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(
        lines.at(0).contains("\tupdate\tアドレスが変わったので更新しました。 IP=203.0.113.5 確認がなければ次の更新: "
                             "2026/12/18 10:08:11"),
        lines.at(0).constData());
    QCOMPARE(lines.at(1), QByteArray("2026-12-18 09:54:11\tconfirmation\t確認しました。"));
    QCOMPARE(lines.at(2), QByteArray("2026-12-18 10:04:11\terror\ttmrCheck_Timer_Error(10)=11002:") +
                              RuntimeError(ErrorNumber::ResolverTryAgain).description().toUtf8());
}

void TestHistory::dialogShowsNewestFirst()
{
    SettingsFolder folder;
    UserSettingsStore store;
    // These stored values come back in the dialog's labels for the registered address, the last
    // update and the last confirmation, so they have to be written before the window is built.
    Settings::write(store, Settings::Key::IPAddress, QStringLiteral("203.0.113.5"));
    Settings::write(store, Settings::Key::UpTime, QStringLiteral("2026/12/18 9:53:11"));
    Settings::write(store, Settings::Key::Retries, QStringLiteral("2"));
    Settings::write(store, Settings::Key::Confirmed, QStringLiteral("2026/12/17 8:00:05"));
    HistoryFile history;
    // The offsets below give 9:38:11 for 900 seconds, 9:39:11 for 960, 9:53:11 for 1800 and
    // 9:53:21 for 1810. They are recorded oldest first; the dialog has to turn them round.
    const QDateTime t(QDate(2026, 12, 18), QTime(9, 23, 11));
    history.record(t, History::Kind::Update, QStringLiteral("アドレスが変わったので更新しました。 IP=203.0.113.5"));
    history.record(t.addSecs(900), History::Kind::Retry,
                   QStringLiteral("確認できないので、もう一度更新しました (再試行 1 回目)。"));
    history.record(
        t.addSecs(960), History::Kind::Error,
        QStringLiteral("Tolvane クイックアップデートのページから応答がありません。 理由=net::ERR_CONNECTION_REFUSED"));
    history.record(t.addSecs(1800), History::Kind::Retry,
                   QStringLiteral("確認できないので、もう一度更新しました (再試行 2 回目)。"));
    history.record(t.addSecs(1810), History::Kind::Recovery,
                   QStringLiteral("このコンピューターのアドレスがまた見つかりました。"));

    WindowFakes fakes;
    frmTolvane::Platform platform = fakes.platform(store);
    // A plain pointer: history is declared before the window and so outlives it.
    platform.history = &history;
    frmTolvane window(platform);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* action = window.findChild<QAction*>(QStringLiteral("history"));
    QVERIFY(action != nullptr);
    QCOMPARE(action->text(), QStringLiteral("履歴(&H)…"));
    QCOMPARE(action->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+H")));
    // ignoreMessage() also fails the test when the message does not come, so these warnings are
    // announced only on the platform that prints them.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support propagateSizeHints()");
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
    }
    // Opened by its shortcut, as a user would do it, which needs the window to be exposed first.
    QTest::keyClick(&window, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
    auto* dialog = window.findChild<HistoryDialog*>(QStringLiteral("historyDialog"));
    QVERIFY(dialog != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);
    auto* events = dialog->findChild<QTreeWidget*>(QStringLiteral("events"));
    QCOMPARE(events->topLevelItemCount(), 5);
    QCOMPARE(events->topLevelItem(0)->text(0), QStringLiteral("2026/12/18 9:53:21"));
    QCOMPARE(events->topLevelItem(0)->text(1), QStringLiteral("復旧"));
    QCOMPARE(events->topLevelItem(1)->text(0), QStringLiteral("2026/12/18 9:53:11"));
    QCOMPARE(events->topLevelItem(1)->text(1), QStringLiteral("再試行"));
    QCOMPARE(events->topLevelItem(2)->text(1), QStringLiteral("エラー"));
    QCOMPARE(events->topLevelItem(4)->text(1), QStringLiteral("更新"));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("registered"))->text(), QStringLiteral("203.0.113.5"));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("lastUpdate"))->text(), QStringLiteral("2026/12/18 9:53:11"));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("lastConfirmation"))->text(),
             QStringLiteral("2026/12/17 8:00:05"));
    // At rest: no retry is waiting.
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("nextRetry"))->text(),
             QStringLiteral("なし (確認を待っていません)"));

    // Unconfirmed: when the next retry comes, and the title the check page shows.
    UpdateMonitor::Status waiting;
    waiting.registered = QStringLiteral("203.0.113.5");
    waiting.lastConfirmation = QDateTime(QDate(2026, 12, 17), QTime(8, 0, 5));
    waiting.nextRetry = QDateTime(QDate(2026, 12, 18), QTime(10, 23, 11));
    waiting.shownTitle = QStringLiteral("ログイン");
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
    // The same dialog is shown a second time with a status made by hand, so the labels must follow
    // the argument and not the settings. The count of 5 below shows that the list is refilled and
    // not added to.
    dialog->show(history.events(), waiting);
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("nextRetry"))->text(), QStringLiteral("2026/12/18 10:23:11"));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("shownTitle"))->text(), QStringLiteral("「ログイン」"));
    QCOMPARE(events->topLevelItemCount(), 5);
    // With five events the middle one has the same index in both orders: row 2 from the newest is
    // event 5 - 1 - 2 = 2 from the oldest.
    QCOMPARE(events->topLevelItem(2)->toolTip(2), history.events().at(2).text);

    // The picture is saved only when the variable names a folder; an ordinary run leaves nothing
    // behind.
    const QString shot = qEnvironmentVariable("TOLVANE_SCREENSHOT_DIR");
    if (!shot.isEmpty())
        QVERIFY(dialog->grab().save(shot + QStringLiteral("/history-dialog.png")));
}

TOLVANE_TEST_MAIN(TestHistory)
#include "tst_history.moc"
