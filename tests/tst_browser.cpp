#include "browser/WebBrowser.h"
#include "support/HttpServer.h"
#include "support/ProcessCost.h"
#include "support/Processes.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <sys/resource.h>
#include <sys/stat.h>

// The real web engine against pages served here: every Navigate2 ends in exactly one DocumentComplete.
class TestBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void completesOnce_data();
    void completesOnce();
    void readsTheAddressAsAnAddressBarDoes_data();
    void readsTheAddressAsAnAddressBarDoes();
    void cancelledLoginSendsNoEmptyCredentials();
    void namesItselfToTheServer();
    void laterNavigationCutsShortTheEarlierOne();
    void keepsCookiesFromOneRunToTheNext();
    void largeJarCostsOneWrite();
    void linkedJarIsNotFollowed();
    void longRunOfLoadsCompletesEachOnce();
    void pageIsRenewedNowAndThen();
    void restingPageWakesWhenTheUserReachesForIt_data();
    void restingPageWakesWhenTheUserReachesForIt();
    void loginAskedInThePageEndsWithinTheBound();
    void restingEngineSleeps();

private:
    static bool settled(QSignalSpy& spy, int count) { return completesExactly(spy, count, 20000); }
    static QString jarFile()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kelpmoor/Tolvane/cookies");
    }
    // A new browser, as at the next start of the program, with the same profile on disk.
    void startAgain()
    {
        m_browser.reset();
        m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
        m_browser->resize(400, 300);
        m_browser->setBrowserVisible(true);
    }

    HttpServer m_server;
    QTemporaryDir m_files;
    QString m_page;
    std::unique_ptr<WebBrowser> m_browser;
};

void TestBrowser::initTestCase()
{
    QVERIFY(m_server.listen());
    // A registrable name and its subdomain, both answered here, for the cookies of one host: the server is
    // their proxy (loopback addresses go to it directly, as before).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--proxy-server=127.0.0.1:" + QByteArray::number(m_server.port()));
    m_server.route("/titled", HttpServer::page("チェック完了 OK"));
    m_server.route("/nocharset", HttpServer::page("更新しました", "text/html"));
    HttpServer::Response failure = HttpServer::page("Internal Server Error");
    failure.status = 500;
    m_server.route("/error", failure);
    HttpServer::Response loop;
    loop.status = 302;
    loop.headers.append(qMakePair(QByteArray("Location"), QByteArray("/loop")));
    m_server.route("/loop", loop);
    m_page = m_files.filePath(QStringLiteral("local.html"));
    QFile page(m_page);
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<html><head><meta charset=\"utf-8\"><title>ローカル</title></head></html>");
    page.close();
    m_server.route("/untitled",
                   HttpServer::Response{200, "text/html", "<html><body>no title</body></html>", {}, false});
    m_server.routeLogin("/login");

    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
    m_browser->resize(400, 300);
    m_browser->setBrowserVisible(true);
    QVERIFY(m_browser->engineLoaded());
}

void TestBrowser::cleanupTestCase()
{
    m_browser.reset();
}

void TestBrowser::completesOnce_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("title");
    const QString refused = QStringLiteral("http://127.0.0.1:") + QString::number(closedPort()) + QStringLiteral("/");
    QTest::newRow("Japanese title, charset declared")
        << m_server.url(QStringLiteral("/titled")) << QStringLiteral("チェック完了 OK");
    QTest::newRow("Japanese title, no charset")
        << m_server.url(QStringLiteral("/nocharset")) << QStringLiteral("更新しました");
    QTest::newRow("typed without a scheme")
        << m_server.url(QStringLiteral("/titled")).mid(7) << QStringLiteral("チェック完了 OK");
    QTest::newRow("untitled page") << m_server.url(QStringLiteral("/untitled"))
                                   << m_server.url(QStringLiteral("/untitled")).mid(7);
    QTest::newRow("404") << m_server.url(QStringLiteral("/missing")) << QStringLiteral("Not Found");
    QTest::newRow("refused connection") << refused << QStringLiteral("127.0.0.1");
    QTest::newRow("empty text") << QString() << QStringLiteral("アドレスを開けません");
    QTest::newRow("spaces only") << QStringLiteral("   ") << QStringLiteral("アドレスを開けません");
    QTest::newRow("no host") << QStringLiteral("http:///") << QStringLiteral("アドレスを開けません");
    QTest::newRow("500") << m_server.url(QStringLiteral("/error")) << QStringLiteral("Internal Server Error");
    QTest::newRow("redirect loop") << m_server.url(QStringLiteral("/loop")) << QStringLiteral("127.0.0.1");
    QTest::newRow("javascript: runs nothing")
        << QStringLiteral("javascript:document.title='hacked'") << QStringLiteral("アドレスを開けません");
    QTest::newRow("file: that exists") << QUrl::fromLocalFile(m_page).toString() << QStringLiteral("ローカル");
    QTest::newRow("file: that does not") << QStringLiteral("file:///nonexistent/tolvane.html")
                                         << QStringLiteral("file:///nonexistent/tolvane.html");
    QTest::newRow("about:blank") << QStringLiteral("about:blank") << QStringLiteral("about:blank");
    QTest::newRow("invalid address") << QStringLiteral("http://exa mple.com/")
                                     << QStringLiteral("アドレスを開けません");
    QTest::newRow("control characters") << QStringLiteral("http://127.0.0.1:1/\x01\x1f\x7f")
                                        << QStringLiteral("127.0.0.1");
    QTest::newRow("a megabyte of address")
        << m_server.url(QStringLiteral("/titled?")) + QString(1 << 20, QLatin1Char('a'))
        << QStringLiteral("チェック完了 OK");
    QTest::newRow("over 2 MB of address")
        << m_server.url(QStringLiteral("/titled?")) + QString(3 << 20, QLatin1Char('a'))
        << QStringLiteral("アドレスを開けません");
}

void TestBrowser::completesOnce()
{
    QFETCH(QString, address);
    QFETCH(QString, title);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(address);
    QVERIFY2(settled(complete, 1), qPrintable(QString::number(complete.count()) + QStringLiteral(" completions")));
    QCOMPARE(m_browser->LocationName(), title);
}

void TestBrowser::readsTheAddressAsAnAddressBarDoes_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("requested");
    const QString port = QString::number(m_server.port());
    QTest::newRow("pasted with a line break and a tab")
        << QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/titled?pas\r\nted=1\t")
        << QByteArray("/titled?pasted=1");
    QTest::newRow("host and port first, an address in the query")
        << QStringLiteral("localhost:") + port + QStringLiteral("/titled?ret=http://x")
        << QByteArray("/titled?ret=http://x");
}

void TestBrowser::readsTheAddressAsAnAddressBarDoes()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, requested);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(typed);
    QVERIFY(settled(complete, 1));
    QCOMPARE(m_server.requestsFor(requested).size(), 1);
    QCOMPARE(m_browser->LocationName(), QStringLiteral("チェック完了 OK"));
}

void TestBrowser::cancelledLoginSendsNoEmptyCredentials()
{
    int dialogs = 0;
    QTimer cancel;
    connect(&cancel, &QTimer::timeout, this, [&dialogs] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            ++dialogs;
            dialog->reject();
        }
    });
    cancel.start(50);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/login")));
    QVERIFY(settled(complete, 1));
    QTest::qWait(1000);
    // Without a display nobody could answer: the login is declined without a dialog.
    QCOMPARE(dialogs, QGuiApplication::platformName() == QLatin1String("offscreen") ? 0 : 1);
    const QList<HttpServer::Request> tries = m_server.requestsFor("/login");
    QCOMPARE(tries.size(), 1);
    QVERIFY(!tries.first().headers.contains("authorization"));
}

void TestBrowser::namesItselfToTheServer()
{
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled?agent")));
    QVERIFY(settled(complete, 1));
    const QList<HttpServer::Request> seen = m_server.requestsFor("/titled?agent");
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen.first().headers.value("user-agent").endsWith(" Tolvane/1.00"),
             seen.first().headers.value("user-agent"));
}

void TestBrowser::laterNavigationCutsShortTheEarlierOne()
{
    HttpServer::Response silent;
    silent.silent = true;
    m_server.route("/silent", silent);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent")));
    QVERIFY(QTest::qWaitFor([this] { return !m_server.requestsFor("/silent").isEmpty(); }, 10000));
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled?second")));
    QVERIFY(settled(complete, 1));
    QCOMPARE(m_browser->LocationName(), QStringLiteral("チェック完了 OK"));
}

void TestBrowser::keepsCookiesFromOneRunToTheNext()
{
    HttpServer::Response login = HttpServer::page("logged in");
    login.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("account=42; Max-Age=86400; Path=/")));
    login.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("visit=1; Path=/"))); // for this run only
    m_server.route("/set-cookie", login);
    m_server.route("http://kelpmoor-test.com/set-cookie", login);
    m_server.route("http://kelpmoor-test.com/titled", HttpServer::page("own"));
    m_server.route("http://sub.kelpmoor-test.com/titled", HttpServer::page("sub"));
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/set-cookie")));
    QVERIFY(settled(complete, 1));
    // The host's own cookie must not reach the host's subdomains next time.
    m_browser->Navigate2(QStringLiteral("http://kelpmoor-test.com/set-cookie?own"));
    QVERIFY(settled(complete, 2));
    QCOMPARE(m_server.requestsFor("http://kelpmoor-test.com/set-cookie?own").size(), 1);

    // A new browser, as at the next start of the program, with the same profile on disk.
    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
    m_browser->resize(400, 300);
    m_browser->setBrowserVisible(true);
    const QString jarFile = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kelpmoor/Tolvane/cookies");
    QFile written(jarFile);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray jarText = written.readAll();
    QVERIFY2(jarText.contains("account=42"), jarText.constData());
    // Not only left unread: a session cookie never reaches the disk.
    QVERIFY2(!jarText.contains("visit="), jarText.constData());
    QSignalSpy again(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled?cookie")));
    QVERIFY(settled(again, 1));
    const QList<HttpServer::Request> seen = m_server.requestsFor("/titled?cookie");
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().headers.value("cookie"), QByteArray("account=42"));
    m_browser->Navigate2(QStringLiteral("http://kelpmoor-test.com/titled?own"));
    QVERIFY(settled(again, 2));
    m_browser->Navigate2(QStringLiteral("http://sub.kelpmoor-test.com/titled?sub"));
    QVERIFY(settled(again, 3));
    const QList<HttpServer::Request> own = m_server.requestsFor("http://kelpmoor-test.com/titled?own");
    const QList<HttpServer::Request> sub = m_server.requestsFor("http://sub.kelpmoor-test.com/titled?sub");
    QCOMPARE(own.size(), 1);
    QCOMPARE(own.first().headers.value("cookie"), QByteArray("account=42"));
    QCOMPARE(sub.size(), 1);
    QCOMPARE(sub.first().headers.value("cookie"), QByteArray());
    // A cookie may be a login: its file is the user's alone.
    const QFileInfo jar(jarFile);
    QVERIFY(jar.exists());
    QCOMPARE(jar.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
}

namespace {

ino_t inodeOf(const QString& file)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(file).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

void TestBrowser::largeJarCostsOneWrite()
{
    // 20,000 cookies of one host, about 1.6 MB, left by an earlier run; the engine takes its newest 180.
    m_browser.reset();
    const QDateTime expires = QDateTime::currentDateTimeUtc().addDays(30);
    QByteArray lines;
    for (int i = 0; i < 20000; ++i) {
        QNetworkCookie cookie("n" + QByteArray::number(i), "v" + QByteArray::number(i));
        cookie.setDomain(QStringLiteral("127.0.0.1"));
        cookie.setPath(QStringLiteral("/"));
        cookie.setExpirationDate(expires);
        lines += cookie.toRawForm(QNetworkCookie::Full) + '\n';
    }
    QVERIFY(QDir().mkpath(QFileInfo(jarFile()).absolutePath()));
    QFile jar(jarFile());
    QVERIFY(jar.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(jar.write(lines), lines.size());
    jar.close();

    const double cpuBefore = ProcessCost::cpuSeconds();
    const qint64 bytesBefore = ProcessCost::bytesWritten();
    QVERIFY(bytesBefore >= 0);
    QElapsedTimer clock;
    clock.start();
    startAgain();
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled?large")));
    QVERIFY(settled(complete, 1));
    const QList<HttpServer::Request> seen = m_server.requestsFor("/titled?large");
    QCOMPARE(seen.size(), 1);
    const QByteArray sent = seen.first().headers.value("cookie");
    QCOMPARE(sent.count(';') + 1, 180);
    QVERIFY(sent.contains("n19999=v19999"));
    QVERIFY(!sent.contains("n19819=v19819"));
    // What the engine does not take leaves the file in one write.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(jarFile()).size() < lines.size() / 50, 10000);
    const double cpu = ProcessCost::cpuSeconds() - cpuBefore;
    const qint64 bytes = ProcessCost::bytesWritten() - bytesBefore;
    const ino_t written = inodeOf(jarFile());
    qInfo("20000 cookies at the start: %.2f s of CPU (the engine's start included), %lld bytes written, %lld ms; "
          "jar now %lld bytes",
          cpu, bytes, qint64(clock.elapsed()), qint64(QFileInfo(jarFile()).size()));
    QVERIFY2(cpu < 1.5, qPrintable(QString::number(cpu)));
    QVERIFY2(bytes < 1024 * 1024, qPrintable(QString::number(bytes)));
    // Nothing was left to write at the end: the file is still the one written at the start.
    startAgain();
    QCOMPARE(inodeOf(jarFile()), written);
}

void TestBrowser::linkedJarIsNotFollowed()
{
    // The jar's name is a link to another of the user's files, which reads as cookies.
    m_browser.reset();
    const QString target = m_files.filePath(QStringLiteral("notes"));
    const QByteArray notes = "account=7; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/\n";
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(notes), notes.size());
    file.close();
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
    QVERIFY(QDir().mkpath(QFileInfo(jarFile()).absolutePath()));
    QVERIFY(QFile::remove(jarFile()) || !QFileInfo::exists(jarFile()));
    QVERIFY(QFile::link(target, jarFile()));

    HttpServer::Response login = HttpServer::page("logged in");
    login.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("account=42; Max-Age=86400; Path=/")));
    m_server.route("/set-cookie-linked", login);
    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
    QSignalSpy problems(m_browser.get(), &WebBrowser::storeProblem);
    m_browser->resize(400, 300);
    m_browser->setBrowserVisible(true);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/set-cookie-linked")));
    QVERIFY(settled(complete, 1));
    QCOMPARE(m_server.requestsFor("/set-cookie-linked").first().headers.value("cookie"), QByteArray());
    // The cookie the page set is written (the engine tells of it a little after the load) in place of the link.
    struct stat status = {};
    QTRY_VERIFY_WITH_TIMEOUT(::lstat(QFile::encodeName(jarFile()).constData(), &status) == 0 && S_ISREG(status.st_mode),
                             10000);
    startAgain();

    QCOMPARE(problems.count(), 1);
    QVERIFY(problems.first().first().toString().contains(jarFile()));
    QFile after(target);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), notes);
    QVERIFY(::stat(QFile::encodeName(target).constData(), &status) == 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0644));
    // The name holds the jar itself, the user's alone.
    QVERIFY(::lstat(QFile::encodeName(jarFile()).constData(), &status) == 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    QFile jar(jarFile());
    QVERIFY(jar.open(QIODevice::ReadOnly));
    QVERIFY(jar.readAll().contains("account=42"));
}

void TestBrowser::longRunOfLoadsCompletesEachOnce()
{
    // A morning of check pages: the browser renews its page now and then, and no load is lost or doubled.
    m_server.route("/even", HttpServer::page("even"));
    m_server.route("/odd", HttpServer::page("odd"));
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    for (int i = 1; i <= 60; ++i) {
        const bool odd = i % 2 != 0;
        m_browser->Navigate2(m_server.url(odd ? QStringLiteral("/odd") : QStringLiteral("/even")));
        QVERIFY2(complete.count() >= i || complete.wait(20000), qPrintable(QString::number(i)));
        QCOMPARE(m_browser->LocationName(), odd ? QStringLiteral("odd") : QStringLiteral("even"));
    }
    QVERIFY(settled(complete, 60));
}

void TestBrowser::pageIsRenewedNowAndThen()
{
    // The page's own history tells a fresh page from one that has shown every check page since the start:
    // each load adds to it, and a fresh page starts it anew.
    HttpServer::Response history;
    history.body = "<html><head><script>document.title = 'h' + history.length;</script></head></html>";
    m_server.route("/history", history);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    QList<int> lengths;
    for (int i = 1; i <= 60; ++i) {
        m_browser->Navigate2(m_server.url(QStringLiteral("/history?") + QString::number(i)));
        QVERIFY2(complete.count() >= i || complete.wait(20000), qPrintable(QString::number(i)));
        const QString title = m_browser->LocationName();
        QVERIFY2(title.startsWith(QLatin1Char('h')), qPrintable(title));
        lengths.append(title.mid(1).toInt());
    }
    QString shown;
    for (int length : lengths)
        shown += QString::number(length) + QLatin1Char(' ');
    // Renewed every 25 loads: the history never grows longer, and starts again at least twice in 60 loads.
    QVERIFY2(*std::max_element(lengths.cbegin(), lengths.cend()) <= 25, qPrintable(shown));
    QVERIFY2(lengths.mid(1).count(1) >= 2, qPrintable(shown));
}

void TestBrowser::restingPageWakesWhenTheUserReachesForIt_data()
{
    QTest::addColumn<bool>("key");
    QTest::newRow("click") << false;
    QTest::newRow("key press") << true;
}

void TestBrowser::restingPageWakesWhenTheUserReachesForIt()
{
    QFETCH(bool, key);
    m_server.route("/resting", HttpServer::page("休み"));
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/resting")));
    QVERIFY(settled(complete, 1));
    m_browser->rest();
    QTRY_COMPARE_WITH_TIMEOUT(rendererProcesses().size(), 0, 10000);
    QCOMPARE(m_browser->LocationName(), QStringLiteral("休み"));
    const qsizetype loads = m_server.requestsFor("/resting").size();

    // What the user sees of the resting page, reached by the mouse or the keyboard, comes back loaded again.
    QWidget* shown = m_browser->childAt(m_browser->width() / 2, m_browser->height() / 2);
    QVERIFY(shown != nullptr);
    QSignalSpy woken(m_browser.get(), &WebBrowser::DocumentComplete);
    if (key)
        QTest::keyClick(shown, Qt::Key_Space);
    else
        QTest::mouseClick(shown, Qt::LeftButton, {}, QPoint(10, 10));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsFor("/resting").size(), loads + 1, 20000);
    QVERIFY(settled(woken, 1));
    QVERIFY(!rendererProcesses().isEmpty());
    QCOMPARE(m_browser->LocationName(), QStringLiteral("休み"));
}

void TestBrowser::loginAskedInThePageEndsWithinTheBound()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        QSKIP("without a display the login is declined at once; tst_browser_x11 runs this on an X server");
    const int bound = qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS");
    QVERIFY2(bound > 0 && bound <= 10000, "run with a short TOLVANE_LOAD_TIMEOUT_MS, as CTest does");
    HttpServer::Response link;
    link.body = "<html><head><title>リンク</title></head><body style=\"margin: 0\">"
                "<a href=\"/login-in-page\" style=\"display: block; height: 100vh\">ログイン</a></body></html>";
    m_server.route("/link-to-login", link);
    m_server.routeLogin("/login-in-page");
    QVERIFY(QTest::qWaitForWindowExposed(m_browser.get()));
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/link-to-login")));
    QVERIFY(settled(complete, 1));

    // The dialog runs its own event loop: what it shows is looked at from inside it, and it is closed from
    // there too should it not close itself long after the bound.
    QElapsedTimer open;
    qint64 openFor = -1;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QString typed;
    QString displayed;
    bool rescued = false;
    QObject watching; // the connection ends with this test
    connect(m_browser.get(), &WebBrowser::dialogOpen, &watching, [&](bool opened) {
        if (opened)
            open.start();
        else
            openFor = open.elapsed();
    });
    QTimer inside;
    connect(&inside, &QTimer::timeout, this, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || !dialog->isVisible())
            return;
        if (auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("password")); password && typed.isEmpty()) {
            echo = password->echoMode();
            QTest::keyClicks(password, QStringLiteral("hunter2"));
            typed = password->text();
            displayed = password->displayText();
        }
        if (open.isValid() && open.elapsed() > bound + 15000) {
            rescued = true;
            dialog->close();
        }
    });
    inside.start(100);

    // The user clicks the link: a load of the page's own, which no navigation of the program bounds.
    QWidget* page = m_browser->childAt(m_browser->width() / 2, m_browser->height() / 2);
    QVERIFY(page != nullptr);
    QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(page->width() / 2, page->height() / 2));
    QTRY_VERIFY_WITH_TIMEOUT(openFor >= 0, bound + 30000);
    inside.stop();
    QVERIFY2(!rescued, "the login dialog stayed open");
    QVERIFY2(openFor >= bound - 500 && openFor <= bound + 5000, qPrintable(QString::number(openFor)));
    // The password is typed into the field, and never shown.
    QCOMPARE(echo, QLineEdit::Password);
    QCOMPARE(typed, QStringLiteral("hunter2"));
    QVERIFY2(!displayed.contains(QStringLiteral("hunter2")) && !displayed.isEmpty(), qPrintable(displayed));
    // Declined, it sent nothing, and the page's load ended.
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("401"), 10000);
    const QList<HttpServer::Request> seen = m_server.requestsFor("/login-in-page");
    QCOMPARE(seen.size(), 1);
    QVERIFY(!seen.first().headers.contains("authorization"));
}

void TestBrowser::restingEngineSleeps()
{
    if (qgetenv("TOLVANE_LONG_TESTS") != "1")
        QSKIP("waits 108 s: tst_browser_resting runs it, with the system label");
    // Put to rest for the hours until the address changes, the engine sleeps: none of its threads wakes
    // every 30 s, as its thread pool did to see whether it might end a worker. What the closing page leaves to
    // tidy wakes some of them in one burst or two, within the first minute.
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/titled")));
    QVERIFY(settled(complete, 1));
    m_browser->rest();
    QTRY_COMPARE_WITH_TIMEOUT(rendererProcesses().size(), 0, 10000);
    QTest::qWait(15000);

    // This thread wakes for the test's waits; every other one, the engine's processes included, is counted
    // over three spans of 31 s: a thread that wakes every 30 s wakes in each, a burst in one or two.
    const auto engineThreads = [] {
        QHash<qint64, ThreadWakeUps> threads = threadWakeUps(processTree(QCoreApplication::applicationPid()));
        threads.remove(QCoreApplication::applicationPid());
        return threads;
    };
    QList<QHash<qint64, ThreadWakeUps>> samples{engineThreads()};
    for (int span = 0; span < 3; ++span) {
        QTest::qWait(31000);
        samples.append(engineThreads());
    }
    QStringList everySpan;
    for (auto it = samples.last().cbegin(); it != samples.last().cend(); ++it) {
        QStringList counts;
        for (int span = 0; span < 3; ++span) {
            const qint64 count = samples.at(span + 1).value(it.key()).count - samples.at(span).value(it.key()).count;
            if (count > 0)
                counts << QString::number(count);
        }
        if (counts.size() == 3)
            everySpan << it->name + QLatin1Char(' ') + counts.join(QLatin1Char('/'));
    }
    QVERIFY2(everySpan.isEmpty(), qPrintable(everySpan.join(QStringLiteral(", "))));
}

TOLVANE_TEST_MAIN(TestBrowser)
#include "tst_browser.moc"
