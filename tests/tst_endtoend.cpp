#include "app/TextField.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"
#include "support/TestMain.h"

#include <QSignalSpy>
#include <QTimer>

// The whole cycle in one process: the real window, the real web engine and the real settings file, against
// an update page and check pages served here.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updateThenConfirm();
    void otherTitleKeepsChecking();
    void deadlineMakesTheUpdateAgain();

private:
    void tickAndWaitFor(const QByteArray& path, qint32 state);
    qsizetype requests(const QByteArray& path) const { return m_server.requestsFor(path).size(); }
    QString stored(Settings::Key key) { return Settings::read(m_store, key); }

    HttpServer m_server;
    UserSettingsStore m_store;
    FakeLog m_log;
    FakeClock m_clock;
    FakeSockets m_sockets;
    FakeMessageBox m_messageBox;
    std::unique_ptr<frmTolvane> m_window;
};

void TestEndToEnd::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.route("/update", HttpServer::page("good 203.0.113.5"));
    m_server.route("/check", HttpServer::page("確認OK"));
    m_server.route("/other", HttpServer::page("まだです"));
    Settings::write(m_store, Settings::Key::URL, m_server.url(QStringLiteral("/update")));
    Settings::write(m_store, Settings::Key::CheckTitle, QStringLiteral("確認OK"));
    Settings::write(m_store, Settings::Key::CheckURL, m_server.url(QStringLiteral("/check")));
    m_sockets.record = QList<Sockets::Address>{{192, 168, 0, 10}, {203, 0, 113, 5}};

    m_window = std::make_unique<frmTolvane>(
        frmTolvane::Platform{m_store, m_log, m_clock, m_sockets, m_messageBox, QStringLiteral(TOLVANE_ENGINE_PLUGIN)});
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(m_window->findChild<QTimer*>(QStringLiteral("tmrCheck"))->isActive());
}

void TestEndToEnd::cleanupTestCase()
{
    m_window.reset();
}

void TestEndToEnd::tickAndWaitFor(const QByteArray& path, qint32 state)
{
    const qsizetype before = requests(path);
    QSignalSpy complete(m_window->findChild<WebBrowser*>(QStringLiteral("WB")), &WebBrowser::DocumentComplete);
    m_window->tmrCheck_Timer();
    QTRY_COMPARE_WITH_TIMEOUT(requests(path), before + 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 20000);
    QCOMPARE(m_window->updateState(), state);
}

void TestEndToEnd::updateThenConfirm()
{
    using Entry = QPair<int, QString>;
    tickAndWaitFor("/update", StateChecking);
    QCOMPARE(stored(Settings::Key::IPAddress), QStringLiteral("203.0.113.5"));
    QCOMPARE(stored(Settings::Key::UpTime), QStringLiteral("2026/12/18 9:53:11"));
    QCOMPARE(m_log.entries,
             QList<Entry>{Entry(4, QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=203.0.113.5"))});
    QCOMPARE(m_window->frameGeometry().height() * 15, 4200);

    tickAndWaitFor("/check", StateIdle);
    QCOMPARE(m_log.entries.size(), 2);
    QCOMPARE(m_log.entries.last(), Entry(4, QStringLiteral("Tolvane クイックアップデートの確認をしました。")));

    // At rest with an unchanged address, a tick requests nothing.
    m_window->tmrCheck_Timer();
    QTest::qWait(500);
    QCOMPARE(requests("/update") + requests("/check"), 2);
}

void TestEndToEnd::otherTitleKeepsChecking()
{
    // A forced update, then a check page that the user has edited in the field without leaving it.
    m_window->txtCheckTitle_DblClick();
    QCOMPARE(stored(Settings::Key::IPAddress), QStringLiteral("W"));
    tickAndWaitFor("/update", StateChecking);
    m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"))->setText(m_server.url(QStringLiteral("/other")));
    tickAndWaitFor("/other", StateChecking);
    tickAndWaitFor("/other", StateChecking);
    QCOMPARE(m_log.entries.last().second,
             QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=203.0.113.5"));
}

void TestEndToEnd::deadlineMakesTheUpdateAgain()
{
    const qsizetype entries = m_log.entries.size();
    m_clock.current = m_clock.current.addSecs(900);
    tickAndWaitFor("/update", StateChecking);
    QCOMPARE(stored(Settings::Key::UpTime), QStringLiteral("2026/12/18 10:08:11"));
    QCOMPARE(m_log.entries.size(), entries + 1);
}

TOLVANE_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
