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

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// The widget that takes the page's input, at the end of the browser's focus proxies.
QWidget* pageWidget(QWidget* browser)
{
    QWidget* target = browser;
    while (target->focusProxy() != nullptr)
        target = target->focusProxy();
    return target;
}

} // namespace

// An update page that no server answered is said so in one error entry, with the engine's reason and
// without the address; a server that answered, whatever its status, is no failure. What the page then shows
// is Japanese, and names no more of the address than its scheme and host.
class TestLoadFailure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updatePageWithoutAnswer_data();
    void updatePageWithoutAnswer();
    void shownPageKeepsTheAccountSecret_data();
    void shownPageKeepsTheAccountSecret();

private:
    // The text of the page shown, as the user copies it: a click into the page, Ctrl+A and Ctrl+C.
    QString copiedPageText();

    SettingsFolder m_folder;
    HttpServer m_server;
    // Takes the connection and answers a TLS client hello with plain text, as a server without TLS does.
    QTcpServer m_plainServer;
    // Takes the request and closes the connection without a byte of answer.
    QTcpServer m_emptyServer;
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

    QVERIFY(m_emptyServer.listen(QHostAddress::LocalHost));
    connect(&m_emptyServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_emptyServer.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->readAll().contains("\r\n\r\n"))
                    socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    HttpServer::Response silent;
    silent.silent = true;
    m_server.route("/silent", silent);

    Settings::write(m_store, Settings::Key::URL, m_server.url(QStringLiteral("/update")));
    Settings::write(m_store, Settings::Key::CheckTitle, QStringLiteral("OK"));
    Settings::write(m_store, Settings::Key::CheckURL, m_server.url(QStringLiteral("/check")));
    m_fakes.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    m_window = std::make_unique<frmTolvane>(m_fakes.platform(m_store, QStringLiteral(TOLVANE_ENGINE_PLUGIN)));
    // Only the ticks the test asks for: the timer starts again as a field's text changes, and then waits a day.
    auto* timer = m_window->findChild<QTimer*>(QStringLiteral("tmrCheck"));
    timer->setInterval(24 * 3600 * 1000);
    timer->stop();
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
    QTest::newRow("empty answer") << QStringLiteral("http://127.0.0.1:") + QString::number(m_emptyServer.serverPort()) +
                                         QStringLiteral("/update?key=s3cret")
                                  << QStringLiteral("net::ERR_EMPTY_RESPONSE");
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

QString TestLoadFailure::copiedPageText()
{
    QWidget* page = pageWidget(m_window->findChild<WebBrowser*>(QStringLiteral("WB")));
    const QString before = QStringLiteral("（コピー前）");
    QGuiApplication::clipboard()->setText(before);
    // For its first moments after a load the engine drops the pointer's input: tried again until the copy
    // arrives, as a user who sees nothing selected does.
    const bool copied = QTest::qWaitFor(
        [&] {
            QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(page->width() - 20, page->height() - 20));
            QTest::keyClick(page, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);
            return QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() != before; }, 500);
        },
        15000);
    return copied ? QGuiApplication::clipboard()->text() : QString();
}

void TestLoadFailure::shownPageKeepsTheAccountSecret_data()
{
    // The update address as providers hand it out: an account in the user part and in the query.
    const auto withAccount = [](const QString& scheme, quint16 port, const QString& path) -> QString {
        return scheme + QStringLiteral("://dynuser:S3cr3tPw9x@127.0.0.1") +
               (port != 0 ? QLatin1Char(':') + QString::number(port) : QString()) + path +
               QStringLiteral("?hostname=home.example.net&pass=S3cr3tPw9x");
    };
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("shown"); // what the page's text must hold
    QTest::newRow("no answer within the bound, our page")
        << withAccount(QStringLiteral("http"), m_server.port(), QStringLiteral("/silent"))
        << QStringList{QStringLiteral("ページが応答しません: http://127.0.0.1")};
    QTest::newRow("nothing loadable, our page") << withAccount(QStringLiteral("ftp"), 0, QStringLiteral("/update"))
                                                << QStringList{QStringLiteral("アドレスを開けません: ftp://127.0.0.1")};
    QTest::newRow("empty answer, the engine's page in Japanese")
        << withAccount(QStringLiteral("http"), m_emptyServer.serverPort(), QStringLiteral("/update"))
        << QStringList{QStringLiteral("このページは動作していません"), QStringLiteral("ERR_EMPTY_RESPONSE")};
}

void TestLoadFailure::shownPageKeepsTheAccountSecret()
{
    QFETCH(QString, url);
    QFETCH(QStringList, shown);
    m_window->findChild<TextField*>(QStringLiteral("txtURL"))->setText(url);
    m_window->txtCheckTitle_DblClick();
    QSignalSpy complete(m_window->findChild<WebBrowser*>(QStringLiteral("WB")), &WebBrowser::DocumentComplete);
    m_window->tmrCheck_Timer();
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 30000);
    const QString text = copiedPageText();
    for (const QString& part : std::as_const(shown))
        QVERIFY2(text.contains(part), qPrintable(text));
    for (const char* secret : {"S3cr3tPw9x", "dynuser", "hostname", "home.example.net", "/silent", "/update"})
        QVERIFY2(!text.contains(QLatin1String(secret)), qPrintable(text));
    // Nothing of the engine's own words is left in English.
    for (const char* english : {"This page", "send any data", "Reload"})
        QVERIFY2(!text.contains(QLatin1String(english)), qPrintable(text));
}

TOLVANE_TEST_MAIN(TestLoadFailure)
#include "tst_loadfailure.moc"
