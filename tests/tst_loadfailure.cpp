#include "app/TextField.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"
#include "support/SettingsFolder.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// An update page that no server answered is said so in one error entry, with the engine's reason and
// without the address; a server that answered, whatever its status, is no failure.
class TestLoadFailure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updatePageWithoutAnswer_data();
    void updatePageWithoutAnswer();

private:
    SettingsFolder m_folder;
    HttpServer m_server;
    // Takes the connection and answers a TLS client hello with plain text, as a server without TLS does.
    QTcpServer m_plainServer;
    UserSettingsStore m_store;
    WindowFakes m_fakes;
    std::unique_ptr<frmTolvane> m_window;
};

void TestLoadFailure::initTestCase()
{
    QVERIFY(m_server.listen());
    m_server.route("/update", HttpServer::page("updated"));
    HttpServer::Response failing = HttpServer::page("Internal Server Error");
    failing.status = 500;
    m_server.route("/error", failing);
    HttpServer::Response empty;
    empty.status = 503;
    empty.body.clear();
    m_server.route("/empty", empty);
    m_server.route("/check", HttpServer::page("OK"));
    QVERIFY(m_plainServer.listen(QHostAddress::LocalHost));
    connect(&m_plainServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_plainServer.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    Settings::write(m_store, Settings::Key::URL, m_server.url(QStringLiteral("/update")));
    Settings::write(m_store, Settings::Key::CheckTitle, QStringLiteral("OK"));
    Settings::write(m_store, Settings::Key::CheckURL, m_server.url(QStringLiteral("/check")));
    m_fakes.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    m_window = std::make_unique<frmTolvane>(m_fakes.platform(m_store, QStringLiteral(TOLVANE_ENGINE_PLUGIN)));
    // Only the ticks the test asks for.
    m_window->findChild<QTimer*>(QStringLiteral("tmrCheck"))->stop();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestLoadFailure::cleanupTestCase()
{
    m_window.reset();
}

void TestLoadFailure::updatePageWithoutAnswer_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("reason"); // empty: no error entry
    const QString port = QString::number(m_plainServer.serverPort());
    QTest::newRow("TLS refused") << QStringLiteral("https://127.0.0.1:") + port + QStringLiteral("/update?key=s3cret")
                                 << QStringLiteral("net::ERR_SSL_PROTOCOL_ERROR");
    QTest::newRow("connection refused") << QStringLiteral("http://127.0.0.1:") + QString::number(closedPort()) +
                                               QStringLiteral("/update?key=s3cret")
                                        << QStringLiteral("net::ERR_CONNECTION_REFUSED");
    QTest::newRow("nothing loadable") << QStringLiteral("ftp://127.0.0.1/update?key=s3cret")
                                      << QStringLiteral("アドレスを開けません");
    QTest::newRow("answered") << m_server.url(QStringLiteral("/update")) << QString();
    QTest::newRow("answered with an error status") << m_server.url(QStringLiteral("/error")) << QString();
    QTest::newRow("answered with an empty error") << m_server.url(QStringLiteral("/empty")) << QString();
}

void TestLoadFailure::updatePageWithoutAnswer()
{
    QFETCH(QString, url);
    QFETCH(QString, reason);
    m_window->findChild<TextField*>(QStringLiteral("txtURL"))->setText(url);
    m_window->txtCheckTitle_DblClick(); // the next tick makes the update
    m_fakes.log.entries.clear();
    QSignalSpy complete(m_window->findChild<WebBrowser*>(QStringLiteral("WB")), &WebBrowser::DocumentComplete);
    m_window->tmrCheck_Timer();
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 30000);
    QCOMPARE(m_window->updateState(), qint32(StateChecking));

    using Entry = QPair<int, QString>;
    QList<Entry> expected{{4, QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=203.0.113.5")}};
    if (!reason.isEmpty())
        expected.append(
            {1, QStringLiteral("Tolvane クイックアップデートのページから応答がありません。 理由=") + reason});
    QCOMPARE(m_fakes.log.entries, expected);
    for (const Entry& entry : std::as_const(m_fakes.log.entries)) {
        QVERIFY2(!entry.second.contains(QLatin1String("127.0.0.1")) && !entry.second.contains(QLatin1String("s3cret")),
                 qPrintable(entry.second));
    }

    // The check that follows is a page of its own: no second entry.
    QSignalSpy checked(m_window->findChild<WebBrowser*>(QStringLiteral("WB")), &WebBrowser::DocumentComplete);
    m_window->tmrCheck_Timer();
    QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, 30000);
    QCOMPARE(m_window->updateState(), qint32(StateIdle));
    QCOMPARE(m_fakes.log.entries.size(), expected.size() + 1);
}

TOLVANE_TEST_MAIN(TestLoadFailure)
#include "tst_loadfailure.moc"
