#include "app/TextField.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "core/ProgramIdentity.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"
#include "support/Processes.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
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
    void confirmedPageRestsUntilTheUserReachesForIt();
    void nextUpdateAsksOnlyForItsOwnPage();
    void tabGoesThroughTheBrowserWhenTall();
    void otherTitleKeepsChecking();
    void checkTicksWriteNothing();
    void deadlineMakesTheUpdateAgain();
    void misbehavingCheckPageKeepsTheCycle();
    void loginNobodyAnswers();
    void restingPictureIsTheConfirmingPage_data();
    void restingPictureIsTheConfirmingPage();

private:
    void tickAndWaitFor(const QByteArray& path, qint32 state);
    qsizetype requests(const QByteArray& path) const { return m_server.requestsFor(path).size(); }
    QString stored(Settings::Key key) { return Settings::read(m_store, key); }

    HttpServer m_server;
    UserSettingsStore m_store;
    WindowFakes m_fakes;
    FakeLog& m_log = m_fakes.log;
    FakeClock& m_clock = m_fakes.clock;
    FakeSockets& m_sockets = m_fakes.sockets;
    std::unique_ptr<frmTolvane> m_window;
};

void TestEndToEnd::initTestCase()
{
    QVERIFY(m_server.listen());
    // Answers that say they may be kept for a day: every update and check must still reach the server.
    for (const auto& [path, title] : {qMakePair(QByteArray("/update"), QByteArray("good 203.0.113.5")),
                                      qMakePair(QByteArray("/check"), QByteArray("確認OK"))}) {
        HttpServer::Response cacheable = HttpServer::page(title);
        cacheable.cacheable = true;
        cacheable.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=86400")));
        m_server.route(path, cacheable);
    }
    m_server.routeStalledImage("/stall.png");
    HttpServer::Response badCheck = HttpServer::page("確認OK");
    badCheck.body = "<html><head><title>確認OK</title></head><body><script>alert('確認');</script>"
                    "<img src=\"/stall.png\"></body></html>";
    m_server.route("/bad-check", badCheck);
    m_server.routeLogin("/login");
    m_server.route("/other", HttpServer::page("まだです"));
    // An update page and a check page that no picture of one could be mistaken for the other.
    for (const auto& [path, style] :
         {qMakePair(QByteArray("/red-update"), QByteArray("background:#d02020")),
          qMakePair(QByteArray("/green-check"), QByteArray("background:#20b040")),
          qMakePair(QByteArray("/tall-green-check"), QByteArray("background:#20b040;height:3000px"))}) {
        HttpServer::Response coloured = HttpServer::page("確認OK");
        coloured.body = "<!DOCTYPE html><html><head><title>確認OK</title></head><body style=\"margin:0;" + style +
                        "\"><h1>" + path + "</h1></body></html>";
        m_server.route(path, coloured);
    }
    Settings::write(m_store, Settings::Key::URL, m_server.url(QStringLiteral("/update")));
    Settings::write(m_store, Settings::Key::CheckTitle, QStringLiteral("確認OK"));
    Settings::write(m_store, Settings::Key::CheckURL, m_server.url(QStringLiteral("/check")));
    m_sockets.record = QList<Sockets::Address>{{192, 168, 0, 10}, {203, 0, 113, 5}};

    m_window = std::make_unique<frmTolvane>(m_fakes.platform(m_store, QStringLiteral(TOLVANE_ENGINE_PLUGIN)));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    auto* timer = m_window->findChild<QTimer*>(QStringLiteral("tmrCheck"));
    QVERIFY(timer->isActive());
    // Only the ticks the test asks for run: a real one could stand in for a tick that never came. Stopped, the
    // timer would start again as soon as the test changes a field's text; a day between its ticks keeps it
    // quiet whatever starts it.
    timer->setInterval(24 * 3600 * 1000);
    timer->stop();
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
    // The first update shows the browser in the same native window; only its height changes.
    const WId native = m_window->winId();
    tickAndWaitFor("/update", StateChecking);
    QCOMPARE(m_window->winId(), native);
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

void TestEndToEnd::confirmedPageRestsUntilTheUserReachesForIt()
{
    // Confirmed, the page rests: a still picture in its place, its renderer gone, its title kept.
    auto* browser = m_window->findChild<WebBrowser*>(QStringLiteral("WB"));
    auto* still = browser->findChild<QLabel*>(QStringLiteral("WBStill"));
    QVERIFY(still != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(still->isVisible(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(rendererProcesses().size(), 0, 10000);
    QCOMPARE(browser->LocationName(), QStringLiteral("確認OK"));
    QCOMPARE(still->pixmap().size(), browser->size());
    const qsizetype checks = requests("/check");
    const qsizetype entries = m_log.entries.size();

    // A click brings it back, loaded again; the monitor, at rest, takes no notice.
    QSignalSpy complete(browser, &WebBrowser::DocumentComplete);
    QTest::mouseClick(still, Qt::LeftButton, {}, QPoint(10, 10));
    QTRY_COMPARE_WITH_TIMEOUT(requests("/check"), checks + 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 20000);
    QVERIFY(!still->isVisible());
    QVERIFY(!rendererProcesses().isEmpty());
    QCOMPARE(m_window->updateState(), qint32(StateIdle));
    QCOMPARE(m_log.entries.size(), entries);
}

void TestEndToEnd::nextUpdateAsksOnlyForItsOwnPage()
{
    // The page rests again after the next confirmation; the update after that wakes it by loading the update
    // page alone, without asking the provider for the resting page first.
    auto* still = m_window->findChild<QLabel*>(QStringLiteral("WBStill"));
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/update", StateChecking);
    tickAndWaitFor("/check", StateIdle);
    QTRY_VERIFY_WITH_TIMEOUT(still->isVisible(), 5000);
    const qsizetype checks = requests("/check");
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/update", StateChecking);
    QTest::qWait(500);
    QCOMPARE(requests("/check"), checks);
    QVERIFY(!still->isVisible());
}

void TestEndToEnd::tabGoesThroughTheBrowserWhenTall()
{
    // The browser stands between the update URL and the expected title in the tab order.
    auto* url = m_window->findChild<TextField*>(QStringLiteral("txtURL"));
    auto* title = m_window->findChild<TextField*>(QStringLiteral("txtCheckTitle"));
    auto* checkUrl = m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"));
    auto* browser = m_window->findChild<WebBrowser*>(QStringLiteral("WB"));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    url->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), url);
    QStringList path;
    for (int i = 0; i < 4; ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from, Qt::Key_Tab);
        // A page hands the focus on by itself, a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget() != from, 5000);
        QWidget* to = QApplication::focusWidget();
        path.append(browser->isAncestorOf(to) ? QStringLiteral("WB") : to->objectName());
    }
    QCOMPARE(path, (QStringList{QStringLiteral("WB"), title->objectName(), checkUrl->objectName(), url->objectName()}));
    QCOMPARE(m_store.GetSetting(Identity::companyName(), Identity::applicationTitle(), QStringLiteral("CheckTitle"),
                                QString()),
             QStringLiteral("確認OK"));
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

namespace {
// Every file under the test's data, cache and configuration folders, with its size and time.
QMap<QString, QPair<qint64, qint64>> filesOnDisk()
{
    QMap<QString, QPair<qint64, qint64>> found;
    for (const char* folder : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        QDirIterator it(qEnvironmentVariable(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file(it.next());
            found.insert(file.filePath(), qMakePair(file.size(), file.lastModified().toMSecsSinceEpoch()));
        }
    }
    return found;
}
} // namespace

void TestEndToEnd::checkTicksWriteNothing()
{
    // An update that the check page does not confirm, and a first check.
    auto* checkUrl = m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"));
    const QString checkBefore = checkUrl->text();
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/update", StateChecking);
    checkUrl->setText(m_server.url(QStringLiteral("/other")));
    tickAndWaitFor("/other", StateChecking);
    QTest::qWait(1000);

    // The checks after it: page loads, and nothing on disk, not even a while later when the engine would
    // write what it keeps of each load.
    const QMap<QString, QPair<qint64, qint64>> before = filesOnDisk();
    for (int i = 0; i < 3; ++i)
        tickAndWaitFor("/other", StateChecking);
    QTest::qWait(12000);
    checkUrl->setText(checkBefore);
    const QMap<QString, QPair<qint64, qint64>> after = filesOnDisk();
    QStringList written;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            written.append(it.key());
    }
    QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char(' '))));
}

void TestEndToEnd::deadlineMakesTheUpdateAgain()
{
    // Its own start, whatever ran before: an update at 9:53:11 that the check page does not confirm.
    auto* checkUrl = m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"));
    const QString checkBefore = checkUrl->text();
    m_clock.current = QDateTime(QDate(2026, 12, 18), QTime(9, 53, 11));
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/update", StateChecking);
    checkUrl->setText(m_server.url(QStringLiteral("/other")));
    QCOMPARE(stored(Settings::Key::IPAddress), QStringLiteral("203.0.113.5"));
    QCOMPARE(stored(Settings::Key::UpTime), QStringLiteral("2026/12/18 9:53:11"));

    // A second before the deadline the tick only checks; at the deadline it makes the update again.
    const qsizetype entries = m_log.entries.size();
    m_clock.current = m_clock.current.addSecs(899);
    tickAndWaitFor("/other", StateChecking);
    QCOMPARE(m_log.entries.size(), entries);
    m_clock.current = m_clock.current.addSecs(1);
    tickAndWaitFor("/update", StateChecking);
    checkUrl->setText(checkBefore);
    QCOMPARE(stored(Settings::Key::UpTime), QStringLiteral("2026/12/18 10:08:11"));
    QCOMPARE(m_log.entries.size(), entries + 1);
}

void TestEndToEnd::misbehavingCheckPageKeepsTheCycle()
{
    auto* checkUrl = m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"));
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/update", StateChecking);
    // A check page that alerts and stalls on an image never finishes loading by itself; the address changes
    // while it hangs.
    checkUrl->setText(m_server.url(QStringLiteral("/bad-check")));
    m_window->tmrCheck_Timer();
    QTRY_COMPARE_WITH_TIMEOUT(requests("/stall.png"), 1, 20000);
    m_sockets.record = QList<Sockets::Address>{{203, 0, 113, 6}};
    const qsizetype entries = m_log.entries.size();
    tickAndWaitFor("/update", StateChecking);
    QCOMPARE(stored(Settings::Key::IPAddress), QStringLiteral("203.0.113.6"));
    QCOMPARE(m_log.entries.size(), entries + 1);
    QCOMPARE(m_log.entries.last().second,
             QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=203.0.113.6"));

    // Left alone, the misbehaving page ends within the bound, and the next good check confirms.
    tickAndWaitFor("/bad-check", StateChecking);
    QCOMPARE(m_window->findChild<WebBrowser*>(QStringLiteral("WB"))->LocationName(),
             QStringLiteral("ページが応答しません"));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    checkUrl->setText(m_server.url(QStringLiteral("/check")));
    tickAndWaitFor("/check", StateIdle);
}

void TestEndToEnd::loginNobodyAnswers()
{
    // The update page asks for a login nobody gives. With a display the dialog waits, and closes itself
    // within the load bound; the ticks that fall due meanwhile wait for it. Without one it is declined at once.
    const bool display = QGuiApplication::platformName() != QLatin1String("offscreen");
    auto* url = m_window->findChild<TextField*>(QStringLiteral("txtURL"));
    const QString updateUrl = url->text();
    url->setText(m_server.url(QStringLiteral("/login")));
    m_window->txtCheckTitle_DblClick();
    const qsizetype entries = m_log.entries.size();
    const qsizetype updates = requests("/update");

    // Runs inside the dialog's event loop, as the program's own timer does: the address changes, the user's
    // address is back in the field, and the tick falls due.
    bool tickedInside = false;
    qsizetype entriesInside = -1;
    QString storedInside;
    QTimer inside;
    connect(&inside, &QTimer::timeout, this, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (tickedInside || dialog == nullptr || !dialog->isVisible())
            return;
        tickedInside = true;
        m_sockets.record = QList<Sockets::Address>{{203, 0, 113, 9}};
        url->setText(updateUrl);
        m_window->tmrCheck_Timer();
        entriesInside = m_log.entries.size();
        storedInside = stored(Settings::Key::IPAddress);
    });
    inside.start(200);

    // The waiting tick runs as the dialog closes, not at some later tick.
    auto* browser = m_window->findChild<WebBrowser*>(QStringLiteral("WB"));
    QElapsedTimer sinceClosed;
    QObject watching; // the watches end with this test
    connect(browser, &WebBrowser::dialogOpen, &watching, [&sinceClosed](bool open) {
        if (!open)
            sinceClosed.start();
    });
    qint64 updateAfterClosed = -1;
    connect(&m_server, &HttpServer::requestReceived, &watching, [&](const QByteArray& path) {
        if (path == "/update" && sinceClosed.isValid() && updateAfterClosed < 0)
            updateAfterClosed = sinceClosed.elapsed();
    });

    QSignalSpy complete(browser, &WebBrowser::DocumentComplete);
    m_window->tmrCheck_Timer();
    QTRY_VERIFY_WITH_TIMEOUT(complete.count() >= 1, 20000);
    QCOMPARE(requests("/login"), 1);
    QVERIFY(!m_server.requestsFor("/login").first().headers.contains("authorization"));
    QCOMPARE(tickedInside, display);
    if (display) {
        // Nothing was recorded inside the dialog; the waiting tick ran after it, and its request was made.
        QCOMPARE(entriesInside, entries + 1);
        QCOMPARE(storedInside, QStringLiteral("203.0.113.6"));
        QTRY_COMPARE_WITH_TIMEOUT(requests("/update"), updates + 1, 20000);
        QVERIFY2(updateAfterClosed >= 0 && updateAfterClosed < 3000, qPrintable(QString::number(updateAfterClosed)));
        QTRY_COMPARE_WITH_TIMEOUT(m_log.entries.size(), entries + 2, 20000);
        QCOMPARE(m_log.entries.last().second,
                 QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=203.0.113.9"));
        QCOMPARE(stored(Settings::Key::IPAddress), QStringLiteral("203.0.113.9"));
    } else {
        QCOMPARE(m_log.entries.size(), entries + 1);
        QCOMPARE(m_window->updateState(), qint32(StateChecking));
    }
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

namespace {
// The share of the image's pixels within a small distance of the colour.
double shareOf(const QImage& image, QColor colour)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    qint64 near = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            near += qAbs(qRed(line[x]) - colour.red()) + qAbs(qGreen(line[x]) - colour.green()) +
                        qAbs(qBlue(line[x]) - colour.blue()) <
                    40;
        }
    }
    return rgb.isNull() ? 0.0 : double(near) / (qint64(rgb.width()) * rgb.height());
}

// The share of pixels that differ between two images of the same size.
double differing(const QImage& a, const QImage& b)
{
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    if (left.size() != right.size() || left.isNull())
        return 1.0;
    qint64 count = 0;
    for (int y = 0; y < left.height(); ++y) {
        const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
        const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x)
            count +=
                qAbs(qRed(l[x]) - qRed(r[x])) + qAbs(qGreen(l[x]) - qGreen(r[x])) + qAbs(qBlue(l[x]) - qBlue(r[x])) >
                40;
    }
    return double(count) / (qint64(left.width()) * left.height());
}
} // namespace

void TestEndToEnd::restingPictureIsTheConfirmingPage_data()
{
    QTest::addColumn<QByteArray>("check");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("page within the view") << QByteArray("/green-check") << false;
    QTest::newRow("page taller than the view, with a scroll bar") << QByteArray("/tall-green-check") << true;
}

void TestEndToEnd::restingPictureIsTheConfirmingPage()
{
    // A red update page, then the green check page that confirms it: the resting picture is the green page.
    QFETCH(QByteArray, check);
    QFETCH(bool, scrolls);
    const QColor red(0xd0, 0x20, 0x20);
    const QColor green(0x20, 0xb0, 0x40);
    auto* url = m_window->findChild<TextField*>(QStringLiteral("txtURL"));
    auto* checkUrl = m_window->findChild<TextField*>(QStringLiteral("txtCheckURL"));
    auto* browser = m_window->findChild<WebBrowser*>(QStringLiteral("WB"));
    url->setText(m_server.url(QStringLiteral("/red-update")));
    checkUrl->setText(m_server.url(QString::fromLatin1(check)));
    m_window->txtCheckTitle_DblClick();
    tickAndWaitFor("/red-update", StateChecking);
    tickAndWaitFor(check, StateIdle);
    auto* still = browser->findChild<QLabel*>(QStringLiteral("WBStill"));
    QVERIFY(still != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(still->isVisible(), 10000);
    const QImage picture = still->pixmap().toImage();
    QVERIFY2(shareOf(picture, green) > 0.8, qPrintable(QString::number(shareOf(picture, green))));
    QVERIFY2(shareOf(picture, red) < 0.01, qPrintable(QString::number(shareOf(picture, red))));
    // The page's scroll bar is not in it: the picture is the page's own area, green up to its right edge.
    QCOMPARE(picture.width() < browser->width(), scrolls);
    QCOMPARE(picture.height(), browser->height());
    const QImage rightEdge = picture.copy(picture.width() - 3, 0, 3, picture.height());
    QVERIFY2(shareOf(rightEdge, green) > 0.95, qPrintable(QString::number(shareOf(rightEdge, green))));

    // A screen reader is told what it is and how to bring it back.
    QCOMPARE(still->accessibleName(), QStringLiteral("確認OK"));
    QVERIFY(still->accessibleDescription().contains(QStringLiteral("クリック")));
    QCOMPARE(still->focusPolicy(), Qt::StrongFocus);

    // Wider while resting: once the resize settles the page is loaded and drawn again at its new width behind
    // the picture, and rests again in one process. Nobody navigated: the monitor hears nothing of it.
    QSignalSpy complete(browser, &WebBrowser::DocumentComplete);
    const qsizetype entries = m_log.entries.size();
    qsizetype checks = requests(check);
    m_window->resize(m_window->width() + 120, m_window->height());
    QTRY_COMPARE_WITH_TIMEOUT(requests(check), checks + 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(still->pixmap().width() >= picture.width() + 100, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(processTree(QCoreApplication::applicationPid()).size(), 1, 10000);
    const QImage wider = still->pixmap().toImage();
    QCOMPARE(wider.width() < browser->width(), scrolls);
    QCOMPARE(wider.height(), browser->height());
    const QImage newEdge = wider.copy(wider.width() - 3, 0, 3, wider.height());
    QVERIFY2(shareOf(newEdge, green) > 0.95, qPrintable(QString::number(shareOf(newEdge, green))));
    QCOMPARE(complete.count(), 0);
    QCOMPARE(m_log.entries.size(), entries);
    QCOMPARE(m_window->updateState(), qint32(StateIdle));

    // A click brings the live page back: it looks as the picture did.
    checks = requests(check);
    QTest::mouseClick(still, Qt::LeftButton, {}, QPoint(10, 10));
    QTRY_COMPARE_WITH_TIMEOUT(requests(check), checks + 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 20000);
    auto live = [&] { return browser->grab(QRect(QPoint(0, 0), wider.size())).toImage(); };
    QTRY_VERIFY_WITH_TIMEOUT(shareOf(live(), green) > 0.8, 10000);
    QTest::qWait(500); // the page's text drawn too
    const double apart = differing(live(), wider);
    QVERIFY2(apart < 0.03, qPrintable(QString::number(apart)));
}

TOLVANE_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
