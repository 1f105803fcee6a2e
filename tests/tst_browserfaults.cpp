/*
 * Drives one real browser window against an in-process HTTP server, and in the last test a TLS
 * server, to check that a load which goes wrong still ends in a single DocumentComplete. The
 * browser is made once in initTestCase and shared, so the tests run in order on whatever page the
 * one before left. Each test puts a fresh signal spy on the browser before it navigates, which
 * keeps earlier completions out of its counts.
 */
#include "browser/WebBrowser.h"
#include "support/HttpServer.h"
#include "support/Processes.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

// The real web engine when the pages misbehave: loads that never finish by themselves, a renderer that
// dies, a certificate that cannot be trusted.
class TestBrowserFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void silentServerEndsInOneCompletion();
    void killedRendererDoesNotStickTheLoad();
    void untrustedCertificateIsRefused();

private:
    // Declared before the browser, so it is destroyed after it.
    HttpServer m_server;
    std::unique_ptr<WebBrowser> m_browser;
};

void TestBrowserFaults::initTestCase()
{
    QVERIFY(m_server.listen());
    HttpServer::Response silent;
    silent.silent = true;
    m_server.route("/silent", silent);
    m_server.route("/titled", HttpServer::page("確認OK"));
    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
    m_browser->resize(400, 300);
    m_browser->setBrowserVisible(true);
}

void TestBrowserFaults::cleanupTestCase()
{
    // The browser goes here, while the application object still exists, and not with the test
    // object.
    m_browser.reset();
}

void TestBrowserFaults::silentServerEndsInOneCompletion()
{
    // The server takes the request and never answers. The browser gives up after a minute, shows a page of
    // its own, and the monitor's cycle goes on.
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    QElapsedTimer waited;
    waited.start();
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent")));
    // No completion may come in the first half minute. One that did would leave the clock far
    // below 59 s and fail the second half of the condition.
    QVERIFY(!completesExactly(complete, 1, 30000) || waited.elapsed() >= 59000);
    QVERIFY(completesExactly(complete, 1, 45000));
    QCOMPARE(m_browser->LocationName(), QStringLiteral("ページが応答しません"));
    QVERIFY2(waited.elapsed() < 70000, qPrintable(QString::number(waited.elapsed())));
}

void TestBrowserFaults::killedRendererDoesNotStickTheLoad()
{
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    // The query makes this request distinguishable from the one the previous test sent to the same
    // path.
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent?kill")));
    // The kill has to wait until the server has the request; before that the load might not be
    // under way yet.
    QVERIFY(QTest::qWaitFor([this] { return !m_server.requestsFor("/silent?kill").isEmpty(); }, 20000));
    const QList<qint64> renderers = rendererProcesses();
    QVERIFY(!renderers.isEmpty());
    // The list does not tell which process holds the page, so all of them are killed.
    for (const qint64 pid : renderers)
        ::kill(pid_t(pid), SIGKILL);
    QVERIFY(completesExactly(complete, 1, 20000));

    // The next navigation gets a renderer of its own and completes as usual.
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled")));
    // The spy still holds the completion of the killed load, so the second navigation brings the
    // count to 2.
    QVERIFY(completesExactly(complete, 2, 20000));
    QCOMPARE(m_browser->LocationName(), QStringLiteral("確認OK"));
}

void TestBrowserFaults::untrustedCertificateIsRefused()
{
    QTemporaryDir keys;
    const QString key = keys.filePath(QStringLiteral("key.pem"));
    const QString certificate = keys.filePath(QStringLiteral("certificate.pem"));
    // Self-signed, but with the address the browser asks for as its name, so that a wrong name is
    // not the reason for the refusal. With -nodes the key has no passphrase and can be read below
    // as it is.
    const int made = QProcess::execute(QStringLiteral("openssl"),
                                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                                        key, QStringLiteral("-out"), certificate, QStringLiteral("-days"),
                                        QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                        QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // Also fails when openssl cannot be started, as execute() then returns a negative number.
    QCOMPARE(made, 0);
    QFile keyFile(key);
    QFile certificateFile(certificate);
    QVERIFY(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    tls.setLocalCertificate(QSslCertificate(certificateFile.readAll()));
    QSslServer server;
    server.setSslConfiguration(tls);
    int requests = 0;
    connect(&server, &QSslServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            connect(socket, &QTcpSocket::readyRead, this, [&requests, socket] {
                ++requests; // only a connection whose certificate was accepted gets this far
                socket->readAll();
            });
    });
    // No port is given, so the system picks a free one, and serverPort() is known only from here
    // on.
    QVERIFY(server.listen(QHostAddress::LocalHost));

    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(QStringLiteral("https://127.0.0.1:") + QString::number(server.serverPort()) +
                         QStringLiteral("/update"));
    QVERIFY(completesExactly(complete, 1, 20000));
    QCOMPARE(requests, 0);
    // The title left by the previous test must be gone: the refused load has replaced that page.
    QVERIFY(m_browser->LocationName() != QStringLiteral("確認OK"));
}

TOLVANE_TEST_MAIN(TestBrowserFaults)
#include "tst_browserfaults.moc"
