/*
 * Runs the program's desktop notices against a private D-Bus daemon, so that what goes over the
 * bus can be checked without the user's desktop. The daemon and a connection named "client" last
 * for the whole run, while the notification service is put on the bus before a test and taken off
 * after it. A notice starts as begin() or end() on DesktopNotices, crosses the bus as a Notify
 * call and ends in the service's list of calls, which the tests read. Service and notices share
 * one thread, so nothing arrives until the event loop runs; waitForReplies() runs it and comes
 * before the checks on that list. The last test needs no bus and puts a recording fake in the
 * window instead.
 */
#include "app/DesktopNotices.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/SettingsFolder.h"
#include "support/SkipUnlessCi.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Serves as both the bus name and the interface name: it is registered in init(), and the signals
// in the click test use it as their interface.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The desktop's notification service as the test sees it: it records every Notify and answers with an id.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One Notify call as it arrived, together with the id that was answered, so a test can compare
    // a later call's replaces with an earlier id.
    struct Call
    {
        QString app;
        uint replaces;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        uint id;
        QImage image; // the hint "image-data"
    };
    QList<Call> calls;

public slots:
    // Exported as a D-Bus method by way of ExportAllSlots, so the parameter types make up its
    // D-Bus signature. The unnamed int, the timeout, has to stay although it is not read.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        // A replaces of 0 asks for a new notification and takes the next number; any other value
        // keeps its id. The first new one gets 41, and a call with replaces 41 is answered with 41
        // again without using up 42.
        const uint id = replaces != 0 ? replaces : m_next++;
        calls.append(
            {app, replaces, icon, summary, body, actions, id, imageOf(hints.value(QStringLiteral("image-data")))});
        return id;
    }

private:
    // (iiibiiay): width, height, bytes per row, alpha, bits per sample, samples per pixel, the pixels.
    static QImage imageOf(const QVariant& hint)
    {
        // A hint that was not sent gives an invalid variant and so a null image, which the picture
        // check in the test then rejects by its size.
        if (!hint.canConvert<QDBusArgument>())
            return QImage();
        const QDBusArgument argument = hint.value<QDBusArgument>();
        // The reads below have to follow the structure field by field, so any other signature is
        // turned away before the first one.
        if (argument.currentSignature() != QLatin1String("(iiibiiay)"))
            return QImage();
        qint32 width = 0;
        qint32 height = 0;
        qint32 stride = 0;
        bool alpha = false;
        qint32 bits = 0;
        qint32 channels = 0;
        QByteArray pixels;
        argument.beginStructure();
        argument >> width >> height >> stride >> alpha >> bits >> channels >> pixels;
        argument.endStructure();
        // The size is worked out in qsizetype so that a large stride times height cannot overflow
        // an int. A 48 by 48 picture with unpadded rows has a stride of 192 and needs 9216 bytes.
        if (!alpha || bits != 8 || channels != 4 || width <= 0 || height <= 0 ||
            pixels.size() != qsizetype(stride) * height)
            return QImage();
        // This QImage constructor only borrows the buffer, and pixels ends with the function, so
        // the copy is what gives the result its own memory.
        return QImage(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride,
                      QImage::Format_RGBA8888)
            .copy();
    }

private:
    // Not reset between tests, so ids keep rising through the run; tests compare against a
    // recorded id and not a fixed number.
    uint m_next = 41;
};

// Counts every ActionInvoked that reaches a connection.
class ActionCount : public QObject
{
    Q_OBJECT

public:
    int count = 0;

public slots:
    // Name and parameter types must match the SLOT() text in the click test, as that connection is
    // looked up by string at run time.
    void ActionInvoked(uint, const QString&) { ++count; }
};

} // namespace

// The user's notices on a session bus of the test's own, with a notification service of its own or none.
class TestNotices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void onePerEpisodeAndOneAtItsEnd_data();
    void onePerEpisodeAndOneAtItsEnd();
    void clickBringsTheWindowForward();
    void nothingWithoutTheService();
    void monitorTellsOncePerEpisode();
    void loginWhileMinimisedIsTold();

private:
    // A handle to the connection that initTestCase() opened under this name. It opens nothing
    // itself: before that, or after the disconnect, it would be unconnected.
    QDBusConnection client() { return QDBusConnection(QStringLiteral("client")); }
    void waitForReplies(DesktopNotices& notices);

    // Declared before the daemon and so destroyed after it: the folder holds the daemon's
    // configuration and its socket.
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    NotificationService m_service;
};

void TestNotices::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        TOLVANE_SKIP("dbus-daemon is not installed (scripts/deps.sh test installs it)");
    // A bus with no service folders: nothing can be started on it but what the test registers.
    QFile config(m_folder.filePath(QStringLiteral("bus.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:dir=" +
                 QFile::encodeName(m_folder.path()) +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow "
                 "receive_sender=\"*\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
    // Closing flushes the text to disk, which has to happen before the daemon reads it.
    config.close();
    m_daemon.start(daemon, {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                            QStringLiteral("--config-file=") + config.fileName()});
    QVERIFY(m_daemon.waitForStarted(10000));
    // Waits for a whole line, as a first read could bring only part of the address.
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10000);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(QDBusConnection::connectToBus(m_address, QStringLiteral("client")).isConnected());
}

void TestNotices::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    m_daemon.terminate();
    m_daemon.waitForFinished(10000);
}

void TestNotices::init()
{
    m_service.calls.clear();
    // A fresh connection for each test or data row, since cleanup() drops the last one. The list
    // of calls starts empty too, so tests can count from zero.
    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("service"));
    QVERIFY(service.isConnected());
    QVERIFY(service.registerService(kService));
    QVERIFY(service.registerObject(kPath, &m_service, QDBusConnection::ExportAllSlots));
    // Asked over the client's connection, because that is the one the notices will use to reach
    // the service.
    QTRY_VERIFY_WITH_TIMEOUT(client().interface()->isServiceRegistered(kService).value(), 10000);
}

void TestNotices::cleanup()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    // The bus frees the name when its owner's connection closes. Waiting for that keeps the next
    // init() from failing to register a name that is still held.
    QTRY_VERIFY_WITH_TIMEOUT(!client().interface()->isServiceRegistered(kService).value(), 10000);
}

// The wait also runs the event loop in which m_service takes the calls. An error ends a watcher
// just as an answer does, so callers still have to check what was recorded.
void TestNotices::waitForReplies(DesktopNotices& notices)
{
    // Each call is asked without waiting; its watcher goes once the answer (or the error) is in.
    QTRY_VERIFY_WITH_TIMEOUT(notices.findChildren<QDBusPendingCallWatcher*>().isEmpty(), 10000);
}

void TestNotices::onePerEpisodeAndOneAtItsEnd_data()
{
    // The caller's detail, and the notice made of it: its first sentence the summary, the rest the body, so
    // that neither repeats the other; the notice at the end is one line.
    QTest::addColumn<int>("episode");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("endSummary");
    // The title quoted in the second sentence has a full stop of its own. Only the first full stop
    // splits the text; it is dropped from the summary, while the later ones stay in the body.
    QTest::newRow("unconfirmed")
        << int(UserNotices::Episode::Unconfirmed)
        << QStringLiteral(
               "クイックアップデートを確認できません。チェックページのタイトルは「ログイン。」、待っているタイトル"
               "は「OK」です。")
        << QStringLiteral("クイックアップデートを確認できません")
        << QStringLiteral("チェックページのタイトルは「ログイン。」、待っているタイトルは「OK」です。")
        << QStringLiteral("クイックアップデートを確認しました");
    // A single sentence leaves nothing for the body, which must then be empty.
    QTest::newRow("address missing") << int(UserNotices::Episode::AddressMissing)
                                     << QStringLiteral("このコンピューターのアドレスが10分間見つかりません。")
                                     << QStringLiteral("このコンピューターのアドレスが10分間見つかりません")
                                     << QString() << QStringLiteral("このコンピューターのアドレスがまた見つかりました");
    QTest::newRow("settings unkept") << int(UserNotices::Episode::SettingsUnkept)
                                     << QStringLiteral("入力した設定を保存できません。次の起動では元の設定に戻ります。")
                                     << QStringLiteral("入力した設定を保存できません")
                                     << QStringLiteral("次の起動では元の設定に戻ります。")
                                     << QStringLiteral("設定をまた保存できるようになりました");
    QTest::newRow("login while minimised")
        << int(UserNotices::Episode::LoginWhileMinimised)
        << QStringLiteral("サーバーがログインを求めています。Tolvane のウィンドウを開いてください。")
        << QStringLiteral("サーバーがログインを求めています")
        << QStringLiteral("Tolvane のウィンドウを開いてください。") << QStringLiteral("ログインの求めは終わりました");
    // With no detail there is no sentence to take, so the summary is a text that belongs to the
    // episode.
    QTest::newRow("no detail") << int(UserNotices::Episode::SettingsUnkept) << QString()
                               << QStringLiteral("設定を保存できません") << QString()
                               << QStringLiteral("設定をまた保存できるようになりました");
}

void TestNotices::onePerEpisodeAndOneAtItsEnd()
{
    QFETCH(int, episode);
    QFETCH(QString, detail);
    DesktopNotices notices(client());
    const auto kind = UserNotices::Episode(episode);
    notices.end(kind); // never begun: nothing to say
    // Three begins with the same detail must give one Notify. With one more for the two ends
    // below, the service sees two calls in all.
    for (int tick = 0; tick < 3; ++tick)
        notices.begin(kind, detail);
    // Brings in the answer with the id before the episode ends, since the closing notice is
    // expected to carry that id in replaces.
    waitForReplies(notices);
    notices.end(kind);
    notices.end(kind);
    waitForReplies(notices);
    QCOMPARE(m_service.calls.size(), 2);
    // These references point into the list, and another Notify may move its elements, so they are
    // last used before the new episode below.
    const NotificationService::Call& began = m_service.calls.at(0);
    const NotificationService::Call& ended = m_service.calls.at(1);
    QCOMPARE(began.app, QStringLiteral("Tolvane"));
    QCOMPARE(began.replaces, 0u);
    QTEST(began.summary, "summary");
    QTEST(began.body, "body");
    // Actions come as pairs of key and label, and "default" is the key for a click on the
    // notification itself. value(0) gives an empty string for an empty list, so the comparison
    // fails instead of reading out of range.
    QCOMPARE(began.actions.value(0), QStringLiteral("default"));
    // The notice that it is over takes the place of the one that told it began.
    QCOMPARE(ended.replaces, began.id);
    QTEST(ended.summary, "endSummary");
    QCOMPARE(ended.body, QString());
    // Both with the program's icon: by its name where it is installed, and as the picture itself, which a
    // program run from its build tree has no other way to show.
    const QImage icon = QImage(QFINDTESTDATA("../data/icons/tolvane-48.png")).convertToFormat(QImage::Format_RGBA8888);
    QVERIFY(!icon.isNull());
    const auto samePixels = [&icon](const QImage& image) {
        // Sizes come first because the loops read both pictures by the icon's coordinates. A null
        // image is 0 by 0, fails here and shows as "0x0" in the message.
        if (image.size() != icon.size())
            return false;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                if (image.pixel(x, y) != icon.pixel(x, y))
                    return false;
            }
        }
        return true;
    };
    for (const NotificationService::Call& call : {began, ended}) {
        QCOMPARE(call.icon, QStringLiteral("com.kelpmoor.Tolvane"));
        QVERIFY2(samePixels(call.image),
                 qPrintable(QStringLiteral("%1x%2").arg(call.image.width()).arg(call.image.height())));
    }

    // A new episode is told again.
    notices.begin(kind, QStringLiteral("もう一度。"));
    waitForReplies(notices);
    QCOMPARE(m_service.calls.size(), 3);
}

void TestNotices::clickBringsTheWindowForward()
{
    DesktopNotices notices(client());
    SettingsFolder folder;
    UserSettingsStore store;
    WindowFakes fakes;
    frmTolvane window(fakes.platform(store));
    window.show();
    window.showMinimized();
    QTRY_VERIFY_WITH_TIMEOUT(window.isMinimized(), 10000);
    connect(&notices, &DesktopNotices::activationRequested, &window, &frmTolvane::bringForward);
    // ignoreMessage() also fails a test when the message does not come, so it is set only on the
    // platform that prints it when a window is raised.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
    QSignalSpy asked(&notices, &DesktopNotices::activationRequested);

    notices.begin(UserNotices::Episode::AddressMissing, QStringLiteral("詳しく"));
    waitForReplies(notices);
    QCOMPARE(m_service.calls.size(), 1);
    const uint id = m_service.calls.first().id;
    // The connection init() opened, which owns the service name, so the signals come from the
    // sender that the client's match asks for.
    QDBusConnection service(QStringLiteral("service"));
    const auto invoke = [&](uint which, const QString& action) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, QStringLiteral("ActionInvoked"));
        signal << which << action;
        QVERIFY(service.send(signal));
    };
    // Another program's notification, and an action that is not the click, bring nothing forward. The three
    // signals are counted as they reach the client's connection, after the notices have had each.
    ActionCount all;
    QVERIFY(client().connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), &all,
                             SLOT(ActionInvoked(uint, QString))));
    // If the notice has id 50, the signals are 150 with "default", 50 with "other" and 50 with
    // "default"; only the last fits in both id and action.
    invoke(id + 100, QStringLiteral("default"));
    invoke(id, QStringLiteral("other"));
    invoke(id, QStringLiteral("default"));
    QTRY_COMPARE_WITH_TIMEOUT(all.count, 3, 10000);
    QCOMPARE(asked.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!window.isMinimized(), 10000);
    QVERIFY(window.isVisible());
}

void TestNotices::nothingWithoutTheService()
{
    cleanup(); // the bus stays, the service goes
    // Holds for the rest of this test: any warning at all fails it, so calls to an absent service
    // have to fail quietly.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    DesktopNotices notices(client());
    notices.begin(UserNotices::Episode::SettingsUnkept, QStringLiteral("詳しく"));
    notices.end(UserNotices::Episode::SettingsUnkept);
    waitForReplies(notices);
    // No bus at all, and none started for the asking.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_folder.path()));
    QVERIFY(!DesktopNotices::sessionBusIfRunning().isConnected());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);
    // A name that was never connected gives an unconnected handle.
    DesktopNotices busless(QDBusConnection(QStringLiteral("no such bus")));
    busless.begin(UserNotices::Episode::SettingsUnkept, QStringLiteral("詳しく"));
    busless.end(UserNotices::Episode::SettingsUnkept);
    // Checked without waiting: with no connection there must not even be a pending call.
    QVERIFY(busless.findChildren<QDBusPendingCallWatcher*>().isEmpty());
    QVERIFY(m_service.calls.isEmpty());
    // Puts the service back so that cleanup() finds the same state as after the other tests. It
    // has to follow the check above, because init() clears the list.
    init();
}

void TestNotices::monitorTellsOncePerEpisode()
{
    // Two hours of a check page that shows another title, then the right one: one notice after the second
    // retry, with both titles, and one when the confirmation comes.
    DesktopNotices notices(client());
    FakeWindow window;
    FakeBrowser browser;
    FakeStore store;
    FakeClock clock;
    FakeAddressSource lookup;
    FakeLog log;
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log, &notices}};
    browser.title = QStringLiteral("ログイン");
    qint32 state = StateIdle;
    const QDateTime start = clock.current;
    // Stays -1 if the second retry is never reached, so the comparison with 0 after the loop also
    // proves that the retry took place.
    int noticesAtSecondRetry = -1;
    // Time is the fake clock's: two hours in steps of 30 seconds are 240 ticks, run without real
    // waiting.
    while (clock.current < start.addSecs(qint64(2) * 3600)) {
        const qsizetype before = browser.requested.size();
        monitor.tmrCheck_Timer(state);
        // The fake browser loads nothing by itself. A longer list of requests means this tick
        // asked for a page, and the test then reports that page as complete.
        if (browser.requested.size() > before)
            monitor.WB_DocumentComplete(state);
        if (noticesAtSecondRetry < 0 && store.stored(QStringLiteral("Retries")) == QStringLiteral("2")) {
            QCoreApplication::processEvents();
            noticesAtSecondRetry = int(m_service.calls.size());
        }
        clock.current = clock.current.addSecs(30);
    }
    QCOMPARE(noticesAtSecondRetry, 0);
    waitForReplies(notices);
    // None at the second retry and one after two hours: the notice came later than that retry, and
    // the further failures added no second one.
    QCOMPARE(m_service.calls.size(), 1);
    const QString body = m_service.calls.first().body;
    QVERIFY2(body.contains(QStringLiteral("「ログイン」")) && body.contains(QStringLiteral("「OK」")),
             qPrintable(body));
    QVERIFY2(!body.contains(QLatin1String("http")), qPrintable(body));

    browser.title = QStringLiteral("OK");
    // Twelve steps of 30 seconds give the monitor six minutes to ask for the page again and see
    // the right title.
    for (int tick = 0; tick < 12; ++tick) {
        clock.current = clock.current.addSecs(30);
        const qsizetype before = browser.requested.size();
        monitor.tmrCheck_Timer(state);
        if (browser.requested.size() > before)
            monitor.WB_DocumentComplete(state);
    }
    QCOMPARE(int(state), int(StateIdle));
    waitForReplies(notices);
    QCOMPARE(m_service.calls.size(), 2);
    QCOMPARE(m_service.calls.at(1).summary, QStringLiteral("クイックアップデートを確認しました"));
}

void TestNotices::loginWhileMinimisedIsTold()
{
    SettingsFolder folder;
    UserSettingsStore store;
    WindowFakes fakes;
    FakeNotices notices;
    frmTolvane::Platform platform = fakes.platform(store);
    // Set before the window is built, as the window is handed the platform in its constructor.
    platform.notices = &notices;
    frmTolvane window(platform);
    auto* browser = window.findChild<WebBrowser*>(QStringLiteral("WB"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // In sight, the login needs no notice.
    emit browser->dialogOpen(true);
    emit browser->dialogOpen(false);
    QVERIFY(notices.shown.isEmpty());
    window.showMinimized();
    // Minimising may take effect only after events have run, and the dialog must not open before
    // the window is really out of sight.
    QTRY_VERIFY_WITH_TIMEOUT(window.isMinimized(), 10000);
    emit browser->dialogOpen(true);
    QCOMPARE(notices.shown.size(), 1);
    QCOMPARE(notices.shown.first().first, UserNotices::Episode::LoginWhileMinimised);
    emit browser->dialogOpen(false);
    QVERIFY(notices.ended.contains(UserNotices::Episode::LoginWhileMinimised));
}

// The moc output is included below because classes with Q_OBJECT are defined in this source file
// and not in a header.
TOLVANE_TEST_MAIN(TestNotices)
#include "tst_notices.moc"
