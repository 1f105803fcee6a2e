#include "browser/WebBrowser.h"
#include "support/HttpServer.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QUuid>

// The real web engine, unattended, against pages that never finish, loop, ask questions or ask to be
// cached. Every navigation must end in one completion within the load bound, reach the server, and leave
// no window behind.
class TestHostilePages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void endsWithinTheBound_data();
    void endsWithinTheBound();
    void everyNavigationReachesTheServer_data();
    void everyNavigationReachesTheServer();
    void keepsNoAddressOnDisk();
    void pageMenuIsJapanese();
    void asksForNoIcon();

private:
    // Exactly count completions, each within the bound and a little, with room for a wrong extra one.
    bool completes(QSignalSpy& spy, int count) const { return completesExactly(spy, count, boundMs() + 3000); }
    static QStringList openWindows(const QWidget* browser);
    int boundMs() const { return qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS"); }

    HttpServer m_server;
    std::unique_ptr<WebBrowser> m_browser;
};

namespace {
HttpServer::Response html(const QByteArray& title, const QByteArray& body)
{
    HttpServer::Response response;
    response.body = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
    return response;
}
} // namespace

void TestHostilePages::initTestCase()
{
    QVERIFY2(boundMs() > 0, "run with TOLVANE_LOAD_TIMEOUT_MS set, as CTest does");
    QVERIFY(m_server.listen());
    m_server.routeStalledImage("/stall.png");
    m_server.route("/stalled-image", html("画像待ち", "<img src=\"/stall.png\">"));
    HttpServer::Response endless = html("終わらない", "<p>");
    endless.body.chop(14); // no end tags: the body goes on
    endless.bodyKind = HttpServer::Response::Endless;
    m_server.route("/endless", endless);
    m_server.route("/loop", html("ループ", "<script>onload = () => setTimeout(() => { for (;;) {} }, 50);</script>"));
    m_server.route("/alert", html("alert", "<script>alert('更新しました'); document.title = '閉じた';</script>"));
    m_server.route("/confirm",
                   html("confirm", "<script>document.title = confirm('続けますか') ? 'はい' : 'いいえ';</script>"));
    m_server.route(
        "/prompt",
        html("prompt", "<script>document.title = prompt('名前', 'x') === null ? '断った' : '答えた';</script>"));
    m_server.route("/leave", html("残って", "<script>onbeforeunload = e => { e.preventDefault(); e.returnValue = ''; };"
                                            "onclick = () => document.title = '押した';</script>"
                                            "<div style=\"height: 300px\">押して</div>"));
    m_server.routeLogin("/login");
    m_server.route("/after", HttpServer::page("後"));

    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
    m_browser->resize(400, 300);
    m_browser->show();
    m_browser->setBrowserVisible(true);
}

void TestHostilePages::cleanupTestCase()
{
    m_browser.reset();
}

QStringList TestHostilePages::openWindows(const QWidget* browser)
{
    QStringList open;
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != browser && widget->isVisible())
            open.append(widget->objectName() + QLatin1Char(' ') + widget->windowTitle());
    }
    return open;
}

void TestHostilePages::endsWithinTheBound_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");   // what the page's one completion shows
    QTest::addColumn<bool>("clickFirst"); // the user clicked in it before the next navigation
    QTest::addColumn<int>("toRecover");   // navigations after it until a page shows its own title again
    const QString timedOut = QStringLiteral("ページが応答しません");
    QTest::newRow("image that stalls") << "/stalled-image" << timedOut << false << 1;
    QTest::newRow("body without end") << "/endless" << timedOut << false << 1;
    // The load finishes, then the renderer hangs: the next navigation may be ended by the bound.
    QTest::newRow("script that loops") << "/loop"
                                       << "ループ" << false << 2;
    QTest::newRow("alert") << "/alert"
                           << "閉じた" << false << 1;
    QTest::newRow("confirm is declined") << "/confirm"
                                         << "いいえ" << false << 1;
    QTest::newRow("prompt is declined") << "/prompt"
                                        << "断った" << false << 1;
    QTest::newRow("leave-page question after a click") << "/leave"
                                                       << "残って" << true << 1;
    QTest::newRow("login, nobody to answer") << "/login"
                                             << "401" << false << 1;
}

void TestHostilePages::endsWithinTheBound()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(bool, clickFirst);
    QFETCH(int, toRecover);
    const QByteArray route = path.toLatin1();
    const qsizetype before = m_server.requestsFor(route).size();
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    QElapsedTimer elapsed;
    elapsed.start();
    m_browser->Navigate2(m_server.url(path));
    QVERIFY2(completes(complete, 1), qPrintable(QString::number(complete.count()) + QStringLiteral(" completions")));
    QVERIFY2(elapsed.elapsed() < boundMs() + 3000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(m_browser->LocationName(), title);
    QCOMPARE(m_server.requestsFor(route).size(), before + 1);
    for (const HttpServer::Request& request : m_server.requestsFor(route))
        QVERIFY(!request.headers.contains("authorization"));
    QCOMPARE(openWindows(m_browser.get()), QStringList());

    if (clickFirst) {
        // The render widget, at the end of the focus proxies, takes the input.
        QWidget* target = m_browser->focusProxy();
        QVERIFY(target != nullptr);
        while (target->focusProxy() != nullptr)
            target = target->focusProxy();
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("押した"), 5000);
    }
    for (int i = 1; i <= toRecover; ++i) {
        QSignalSpy next(m_browser.get(), &WebBrowser::DocumentComplete);
        m_browser->Navigate2(m_server.url(QStringLiteral("/after")));
        QVERIFY2(completes(next, 1), qPrintable(QStringLiteral("navigation ") + QString::number(i) +
                                                QStringLiteral(" after it: ") + QString::number(next.count())));
    }
    QCOMPARE(m_browser->LocationName(), QStringLiteral("後"));
    QCOMPARE(openWindows(m_browser.get()), QStringList());
}

void TestHostilePages::everyNavigationReachesTheServer_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("max-age of a day") << QByteArray("Cache-Control") << QByteArray("max-age=86400");
    QTest::newRow("Last-Modified long ago only")
        << QByteArray("Last-Modified") << QByteArray("Mon, 01 Jan 2024 00:00:00 GMT");
    QTest::newRow("Expires next year") << QByteArray("Expires") << QByteArray("Fri, 01 Jan 2100 00:00:00 GMT");
    QTest::newRow("ETag") << QByteArray("ETag") << QByteArray("\"v1\"");
}

void TestHostilePages::everyNavigationReachesTheServer()
{
    // As a forced update does: the same update address twice, answered as cacheable.
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    static int row = 0;
    const QByteArray path = "/cached" + QByteArray::number(++row);
    HttpServer::Response cacheable = HttpServer::page("good");
    cacheable.cacheable = true;
    cacheable.headers.append(qMakePair(header, value));
    m_server.route(path, cacheable);
    const QString address = m_server.url(QString::fromLatin1(path));
    for (int i = 1; i <= 2; ++i) {
        QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
        m_browser->Navigate2(address);
        QVERIFY(completes(complete, 1));
        QCOMPARE(m_browser->LocationName(), QStringLiteral("good"));
        // The check page stands between two updates; the same address again would count as a reload.
        m_browser->Navigate2(m_server.url(QStringLiteral("/after")));
        QVERIFY(completes(complete, 2));
    }
    const QList<HttpServer::Request> seen = m_server.requestsFor(path);
    QCOMPARE(seen.size(), 2);
    // Nothing was kept to ask about again, either.
    QVERIFY(!seen.last().headers.contains("if-none-match"));
    QVERIFY(!seen.last().headers.contains("if-modified-since"));
}

void TestHostilePages::keepsNoAddressOnDisk()
{
    // The update address may carry the account's credentials; the engine must not keep it, nor its answer.
    const QByteArray token = QUuid::createUuid().toByteArray(QUuid::Id128);
    HttpServer::Response answer = HttpServer::page("good " + token);
    answer.cacheable = true;
    answer.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=86400")));
    m_server.route("/nic/update", answer);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/nic/update?password=") + QString::fromLatin1(token)));
    QVERIFY(completes(complete, 1));
    m_browser->Navigate2(m_server.url(QStringLiteral("/after")));
    QVERIFY(completes(complete, 2));
    m_browser.reset(); // the engine writes what it keeps by the time its profile goes

    QStringList holding;
    for (const auto location : {QStandardPaths::GenericDataLocation, QStandardPaths::GenericCacheLocation}) {
        QDirIterator files(QStandardPaths::writableLocation(location), QDir::Files | QDir::Hidden,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(token))
                holding.append(file.fileName());
        }
    }
    QCOMPARE(holding, QStringList());
    m_browser = std::make_unique<WebBrowser>(QStringLiteral(TOLVANE_ENGINE_PLUGIN));
}

void TestHostilePages::pageMenuIsJapanese()
{
    // The page's context menu, shown by the window from the entries the page host sends: Japanese (Qt has
    // none of its own for them), each entry with a letter of its own, and none that would do nothing here.
    m_browser->setBrowserVisible(true);
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/after")));
    QVERIFY(completes(complete, 1));
    QWidget* target = m_browser->focusProxy();
    QVERIFY(target != nullptr);
    while (target->focusProxy() != nullptr)
        target = target->focusProxy();
    QMenu* menu = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QTest::mouseClick(target, Qt::RightButton, {}, QPoint(40, 40));
            menu = m_browser->findChild<QMenu*>(QStringLiteral("WBMenu"));
            return menu != nullptr && menu->isVisible();
        },
        10000));
    QStringList entries;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator())
            entries.append(action->text());
    }
    QVERIFY2(entries.contains(QStringLiteral("戻る(&B)")), qPrintable(entries.join(QLatin1Char(' '))));
    QVERIFY2(entries.contains(QStringLiteral("再読み込み(&R)")), qPrintable(entries.join(QLatin1Char(' '))));
    QSet<QChar> letters;
    static const QRegularExpression letter(QStringLiteral("\\(&(.)\\)$"));
    for (const QString& entry : std::as_const(entries)) {
        QVERIFY2(!entry.contains(QStringLiteral("保存")) && !entry.contains(QStringLiteral("ソース")) &&
                     !entry.contains(QStringLiteral("新しい")) && !entry.contains(QStringLiteral("調査")),
                 qPrintable(entry));
        const QRegularExpressionMatch match = letter.match(entry);
        QVERIFY2(match.hasMatch(), qPrintable(entry));
        QVERIFY2(!letters.contains(match.captured(1).at(0)), qPrintable(entry));
        letters.insert(match.captured(1).at(0));
    }
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(m_browser->findChild<QMenu*>(QStringLiteral("WBMenu")) == nullptr, 5000);
}

void TestHostilePages::asksForNoIcon()
{
    // After every page above: nobody sees a page's icon, so the provider is never asked for one.
    QVERIFY(m_server.requests.size() > 20);
    QCOMPARE(m_server.requestsFor("/favicon.ico").size(), 0);
}

TOLVANE_TEST_MAIN(TestHostilePages)
#include "tst_hostilepages.moc"
