#include "browser/WebBrowser.h"
#include "support/HttpServer.h"
#include "support/Processes.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <functional>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A process's state letter from /proc ('Z' a zombie), and its parent; state 0 once it is gone.
struct ProcessState
{
    char state = 0;
    qint64 parent = 0;
};

ProcessState stateOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return {};
    return {fields.at(0).at(0), fields.at(1).toLongLong()};
}

// The widget that takes the page's input, at the end of the browser's focus proxies.
QWidget* pageWidget(QWidget* browser)
{
    QWidget* target = browser;
    while (target->focusProxy() != nullptr)
        target = target->focusProxy();
    return target;
}

// Clicks until the page answers: for its first moments after a load, the engine drops the pointer's input,
// as a user who sees nothing happen clicks again.
bool clickUntil(QWidget* page, const QPoint& at, const std::function<bool()>& answered)
{
    return QTest::qWaitFor(
        [&] {
            QTest::mouseClick(page, Qt::LeftButton, {}, at);
            return QTest::qWaitFor(answered, 300);
        },
        10000);
}

// The pixels of an image darker than a light background: a list's text and its chosen row.
int darkPixels(const QImage& image)
{
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
    }
    return dark;
}

// The page of rows that pageIsShownRowForRow reads back: kRows rows of 8 CSS pixels, each in two colours (its
// first 200 pixels and the rest), of which a click recolours every third; white below them.
constexpr int kRows = 40;
constexpr int kRowHeight = 8;

QRgb rowColour(int row, bool right, bool clicked)
{
    if (clicked && row % 3 == 1)
        right = !right;
    const int i = row + (right ? 100 : 0);
    return qRgb((i * 53) % 256, (i * 97) % 256, (i * 29 + 64) % 256);
}

QByteArray rowsPage()
{
    const auto css = [](QRgb colour) -> QByteArray {
        return QByteArray("#") + QByteArray::number(colour & 0xffffff, 16).rightJustified(6, '0');
    };
    QByteArray rows;
    for (int row = 0; row < kRows; ++row)
        rows += "<div style=\"display: flex; height: " + QByteArray::number(kRowHeight) + "px\"><div id=\"l" +
                QByteArray::number(row) + "\" style=\"width: 200px; background: " + css(rowColour(row, false, false)) +
                "\"></div><div id=\"r" + QByteArray::number(row) +
                "\" style=\"flex: 1; background: " + css(rowColour(row, true, false)) + "\"></div></div>";
    QByteArray swaps;
    for (int row = 1; row < kRows; row += 3)
        swaps += "swap(" + QByteArray::number(row) + ");";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>-</title></head>"
           "<body style=\"margin: 0; overflow: hidden; background: #fff\">" +
           rows +
           "<script>function swap(i) { const l = document.getElementById('l' + i).style, "
           "r = document.getElementById('r' + i).style; [l.background, r.background] = [r.background, l.background]; }"
           "document.body.onclick = () => { " +
           swaps + " document.title = 'clicked'; };</script></body></html>";
}

// Where the window's picture of the rows page is not what the page shows, or empty: every device row of it,
// at four places across.
QString rowsWrong(const QImage& picture, bool clicked)
{
    const qreal ratio = picture.devicePixelRatio();
    const int columns[] = {1, int(199 * ratio), int(201 * ratio), picture.width() - 2};
    for (int y = 0; y < picture.height(); ++y) {
        const int row = int(y / ratio) / kRowHeight;
        for (const int x : columns) {
            const QRgb wanted = row < kRows ? rowColour(row, x >= 200 * ratio, clicked) : qRgb(255, 255, 255);
            const QRgb shown = picture.pixel(x, y) | 0xff000000;
            if (shown != wanted)
                return QStringLiteral("row %1 (device row %2), x %3: %4, not %5")
                    .arg(row)
                    .arg(y)
                    .arg(x)
                    .arg(shown, 8, 16)
                    .arg(wanted, 8, 16);
        }
    }
    return {};
}

// Tab, or Shift+Tab, into the focused widget. On an X server the keys go through the server (XTEST), so that
// they come as a keyboard sends them: Shift+Tab as ISO_Left_Tab with Shift held.
bool pressTab(QWidget* focused, bool backward)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return QProcess::execute(
                   QStringLiteral("xdotool"),
                   {QStringLiteral("key"), backward ? QStringLiteral("shift+Tab") : QStringLiteral("Tab")}) == 0;
    if (backward)
        QTest::keyClick(focused, Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::keyClick(focused, Qt::Key_Tab);
    return true;
}

// Counts how long this thread's event loop went without running a 10 ms timer.
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 longestGapMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

} // namespace

// The page host as the window meets it: its processes killed or stopped in each state, the bound of a
// navigation, the user's keys, Tab, a list box and an input method reaching the page, and a rest that leaves
// one process.
class TestPageHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void comesBackFromItsProcesses_data();
    void comesBackFromItsProcesses();
    void laterNavigationKeepsTheFirstBound();
    void keysReachThePageField();
    void tabGoesIntoAndOutOfThePage_data();
    void tabGoesIntoAndOutOfThePage();
    void listBoxChosenByKeyboard();
    void listBoxChosenByMouse_data();
    void listBoxChosenByMouse();
    void pageIsShownRowForRow();
    void pageStateReachesTheWindow_data();
    void pageStateReachesTheWindow();
    void inputMethodComposesInTheField();
    void windowKeepsTheCookies();
    void restingLeavesOneProcess();
    void clickOnThePictureGivesThePageTheKeys_data();
    void clickOnThePictureGivesThePageTheKeys();
    void wokenPageRestsAgainWhenLeftAlone();

private:
    static int boundMs() { return qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS"); }
    bool load(const QString& path, const QString& title);

    HttpServer m_server;
    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_before = nullptr;
    QLineEdit* m_after = nullptr;
    WebBrowser* m_browser = nullptr;
};

void TestPageHost::initTestCase()
{
    QVERIFY2(boundMs() > 0, "TOLVANE_LOAD_TIMEOUT_MS is set by the test's environment");
    QVERIFY(m_server.listen());
    HttpServer::Response silent;
    silent.silent = true;
    m_server.route("/silent", silent);
    m_server.route("/titled", HttpServer::page("確認OK"));
    const auto page = [](const QByteArray& body) {
        return HttpServer::Response{200,
                                    "text/html; charset=utf-8",
                                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>-</title></head>"
                                    "<body style=\"margin: 0\">" +
                                        body + "</body></html>",
                                    {},
                                    false};
    };
    // Each field writes what it holds, and which one has the focus, into the title.
    const QByteArray report = "oninput=\"document.title = this.id + ':' + this.value\" "
                              "onfocus=\"document.title = this.id + ':' + this.value\"";
    m_server.route("/field",
                   page("<input id=\"a\" style=\"position: absolute; left: 0; top: 0; width: 200px\" " + report +
                        "><input id=\"b\" style=\"position: absolute; left: 0; top: 40px\" " + report + ">"));
    // A link with its pointer and its tooltip, and a field whose text is copied.
    m_server.route("/relays",
                   page("<a id=\"l\" href=\"#\" title=\"リンクの説明\" style=\"cursor: pointer; display: block; "
                        "position: absolute; left: 0; top: 0; width: 200px; height: 30px\">リンク</a>"
                        "<input id=\"c\" value=\"写した文字\" style=\"position: absolute; left: 0; top: 60px; "
                        "width: 200px\" " +
                        report + ">"));
    m_server.route("/select", page("<select id=\"s\" style=\"position: absolute; left: 0; top: 0; width: 150px\" "
                                   "onchange=\"document.title = 'choice:' + this.value\" "
                                   "onfocus=\"document.title = 'focused'\">"
                                   "<option value=\"one\">一</option><option value=\"two\">二</option>"
                                   "<option value=\"three\">三</option></select>"));

    // The window's order: a field, the page, a field.
    m_window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(m_window.get());
    m_before = new QLineEdit(m_window.get());
    m_before->setObjectName(QStringLiteral("before"));
    m_browser = new WebBrowser(WebBrowser::defaultEnginePath(), m_window.get());
    m_browser->setMinimumSize(400, 240);
    m_after = new QLineEdit(m_window.get());
    m_after->setObjectName(QStringLiteral("after"));
    layout->addWidget(m_before);
    layout->addWidget(m_browser);
    layout->addWidget(m_after);
    m_browser->setFocusPolicy(Qt::StrongFocus);
    m_window->show();
    m_browser->setBrowserVisible(true);
    QWidget::setTabOrder(m_before, m_browser);
    QWidget::setTabOrder(m_browser, m_after);
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestPageHost::init()
{
    QVERIFY(load(QStringLiteral("/titled"), QStringLiteral("確認OK")));
}

void TestPageHost::cleanup()
{
    // No process is left unreaped below this one (the engine's own reap theirs in their time).
    for (const qint64 pid : processTree(QCoreApplication::applicationPid())) {
        const ProcessState state = stateOf(pid);
        QVERIFY2(state.state != 'Z' || state.parent != QCoreApplication::applicationPid(),
                 qPrintable(QString::number(pid)));
    }
}

bool TestPageHost::load(const QString& path, const QString& title)
{
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(path));
    if (!completesExactly(complete, 1, boundMs() + 5000))
        return false;
    if (m_browser->LocationName() != title)
        qWarning("title %s", qPrintable(m_browser->LocationName()));
    return m_browser->LocationName() == title;
}

void TestPageHost::comesBackFromItsProcesses_data()
{
    QTest::addColumn<QString>("state");   // loading: the update page never answers; checking: between loads
    QTest::addColumn<QString>("process"); // host, renderer or helpers (the engine's zygotes)
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("lossEntries"); // error entries: the host itself was lost
    QTest::newRow("host killed while loading") << "loading"
                                               << "host" << int(SIGKILL) << 1;
    QTest::newRow("host stopped while loading") << "loading"
                                                << "host" << int(SIGSTOP) << 1;
    QTest::newRow("renderer killed while loading") << "loading"
                                                   << "renderer" << int(SIGKILL) << 0;
    QTest::newRow("renderer stopped while loading") << "loading"
                                                    << "renderer" << int(SIGSTOP) << 0;
    QTest::newRow("host killed while checking") << "checking"
                                                << "host" << int(SIGKILL) << 1;
    QTest::newRow("host stopped while checking") << "checking"
                                                 << "host" << int(SIGSTOP) << 1;
    QTest::newRow("renderer stopped while checking") << "checking"
                                                     << "renderer" << int(SIGSTOP) << 0;
    QTest::newRow("helpers killed while checking") << "checking"
                                                   << "helpers" << int(SIGKILL) << 1;
}

void TestPageHost::comesBackFromItsProcesses()
{
    QFETCH(QString, state);
    QFETCH(QString, process);
    QFETCH(int, signal);
    QFETCH(int, lossEntries);
    const qint64 host = m_browser->hostProcessId();
    QVERIFY(host > 0);
    const QList<qint64> hostTree = processTree(host);
    QList<qint64> targets;
    if (process == QLatin1String("host")) {
        targets = {host};
    } else if (process == QLatin1String("renderer")) {
        targets = rendererProcesses();
    } else {
        for (const qint64 pid : hostTree) {
            if (stateOf(pid).parent == host)
                targets.append(pid);
        }
    }
    QVERIFY(!targets.isEmpty());

    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    QSignalSpy lost(m_browser, &WebBrowser::engineFailed);
    LoopWatch watch;
    QElapsedTimer elapsed;
    if (state == QLatin1String("loading")) {
        const QByteArray path = QByteArray("/silent?") + QByteArray(QTest::currentDataTag()).toPercentEncoding();
        m_browser->Navigate2(m_server.url(QString::fromLatin1(path)));
        QVERIFY(QTest::qWaitFor([&] { return !m_server.requestsFor(path).isEmpty(); }, 20000));
        elapsed.start();
        for (const qint64 pid : targets)
            ::kill(pid_t(pid), signal);
    } else {
        for (const qint64 pid : targets)
            ::kill(pid_t(pid), signal);
        // Between two checks: what was killed has ended by the next.
        if (signal == SIGKILL) {
            for (const qint64 pid : targets)
                QTRY_VERIFY_WITH_TIMEOUT(stateOf(pid).state == 0 || stateOf(pid).state == 'Z', 5000);
        }
        // The next check.
        elapsed.start();
        m_browser->Navigate2(m_server.url(QStringLiteral("/titled?after")));
    }
    // The navigation under way completes once, within the bound, and the window's loop kept running.
    QVERIFY2(completesExactly(complete, 1, boundMs() + 5000), qPrintable(QString::number(complete.count())));
    QVERIFY2(elapsed.elapsed() < boundMs() + 4000, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(watch.longestGapMs() < 500, qPrintable(QString::number(watch.longestGapMs())));

    // The check after it (the next tick) confirms; at most one tick more is allowed.
    bool confirmed = m_browser->LocationName() == QStringLiteral("確認OK");
    for (int tick = 0; tick < 2 && !confirmed; ++tick)
        confirmed = load(QStringLiteral("/titled?tick") + QString::number(tick), QStringLiteral("確認OK"));
    QVERIFY(confirmed);
    QCOMPARE(lost.count(), lossEntries);

    // What the signal hit is ended: nothing of it runs on, stopped or orphaned.
    if (process == QLatin1String("host") || signal == SIGSTOP) {
        for (const qint64 pid : targets) {
            QTRY_VERIFY_WITH_TIMEOUT(stateOf(pid).state == 0 || stateOf(pid).state == 'Z', 5000);
            QVERIFY(stateOf(pid).parent != QCoreApplication::applicationPid());
        }
    }
}

void TestPageHost::laterNavigationKeepsTheFirstBound()
{
    // A tick's navigation while the load before it still hangs ends with it, at the first one's bound.
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    QElapsedTimer elapsed;
    elapsed.start();
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent?first")));
    QTest::qWait(boundMs() / 2);
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent?second")));
    QTest::qWait(boundMs() / 4);
    m_browser->Navigate2(m_server.url(QStringLiteral("/silent?third")));
    QVERIFY(completesExactly(complete, 1, boundMs() * 2));
    QVERIFY2(elapsed.elapsed() < boundMs() + 1500, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(m_browser->LocationName(), QStringLiteral("ページが応答しません"));
}

void TestPageHost::keysReachThePageField()
{
    QVERIFY(load(QStringLiteral("/field"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QWidget* page = pageWidget(m_browser);
    QTest::mouseMove(page, QPoint(30, 10));
    QVERIFY(clickUntil(page, QPoint(30, 10), [this] { return m_browser->LocationName() == QStringLiteral("a:"); }));
    QTest::keyClicks(page, QStringLiteral("ab1"));
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("a:ab1"), 5000);
    QTest::keyClick(page, Qt::Key_Backspace);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("a:ab"), 5000);
}

void TestPageHost::tabGoesIntoAndOutOfThePage_data()
{
    // From the window's field on one side through the page's fields to the field on the other, and one key
    // the other way back into the page.
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<QStringList>("stops"); // the page's fields, in the order the key reaches them
    QTest::newRow("Tab") << "before" << false << QStringList{QStringLiteral("a:"), QStringLiteral("b:")};
    QTest::newRow("Shift+Tab") << "after" << true << QStringList{QStringLiteral("b:"), QStringLiteral("a:")};
}

void TestPageHost::tabGoesIntoAndOutOfThePage()
{
    QFETCH(QString, from);
    QFETCH(bool, backward);
    QFETCH(QStringList, stops);
    QLineEdit* start = from == QLatin1String("before") ? m_before : m_after;
    QLineEdit* end = start == m_before ? m_after : m_before;
    QVERIFY(load(QStringLiteral("/field"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    start->setFocus(backward ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), start);
    // Into the page at its first field that way, through it, and on to the window's next field that way.
    QVERIFY(pressTab(start, backward));
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), stops.first(), 5000);
    QVERIFY(m_browser->isAncestorOf(QApplication::focusWidget()));
    for (qsizetype i = 1; i < stops.size(); ++i) {
        QVERIFY(pressTab(QApplication::focusWidget(), backward));
        QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), stops.at(i), 5000);
        QVERIFY(m_browser->isAncestorOf(QApplication::focusWidget()));
    }
    QVERIFY(pressTab(QApplication::focusWidget(), backward));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), end, 5000);
    // And back: into the page at the field it left last.
    QVERIFY(pressTab(end, !backward));
    QTRY_VERIFY_WITH_TIMEOUT(m_browser->isAncestorOf(QApplication::focusWidget()), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), stops.last(), 5000);
}

void TestPageHost::listBoxChosenByKeyboard()
{
    QVERIFY(load(QStringLiteral("/select"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_before->setFocus(Qt::TabFocusReason);
    QTest::keyClick(m_before, Qt::Key_Tab);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("focused"), 5000);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("choice:two"), 5000);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("choice:three"), 5000);
}

void TestPageHost::listBoxChosenByMouse_data()
{
    QTest::addColumn<QString>("how"); // an option clicked, keys or a click beside it, or the host gone
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("title");
    QTest::newRow("third option") << "option" << 2 << "choice:three";
    QTest::newRow("last option") << "option" << 3 << "choice:four";
    QTest::newRow("keys on the list") << "keys" << -1 << "choice:two";
    QTest::newRow("Escape") << "escape" << -1 << "choice:two";
    QTest::newRow("click beside") << "beside" << -1 << "choice:two";
    QTest::newRow("window hidden") << "hidden" << -1 << "choice:two";
    QTest::newRow("host ends") << "host ends" << -1 << "focused";
    // The next host numbers its popups anew.
    QTest::newRow("an option, in the host after") << "option" << 2 << "choice:three";
}

void TestPageHost::listBoxChosenByMouse()
{
    QFETCH(QString, how);
    QFETCH(int, option);
    QFETCH(QString, title);
    // The list's value goes into the title as it changes.
    m_server.route("/choose",
                   HttpServer::Response{200,
                                        "text/html; charset=utf-8",
                                        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>-</title></head>"
                                        "<body style=\"margin: 0\">"
                                        "<select id=\"s\" style=\"position: absolute; left: 0; top: 0; width: 150px\" "
                                        "onchange=\"document.title = 'choice:' + this.value\" "
                                        "onfocus=\"document.title = 'focused'\">"
                                        "<option value=\"one\">一</option><option value=\"two\">二</option>"
                                        "<option value=\"three\">三</option><option value=\"four\">四</option></select>"
                                        "</body></html>",
                                        {},
                                        false});
    QVERIFY(load(QStringLiteral("/choose"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QWidget* page = pageWidget(m_browser);
    const auto shownPopup = [this]() -> QWidget* {
        for (QWidget* popup : m_browser->findChildren<QWidget*>(QStringLiteral("WBPopup"))) {
            if (popup->isVisible())
                return popup;
        }
        return nullptr;
    };

    // The list opens as a popup of the window's, below the list box.
    QTest::mouseMove(page, QPoint(30, 10));
    QVERIFY(clickUntil(page, QPoint(30, 10), [&] { return shownPopup() != nullptr; }));
    QWidget* popup = shownPopup();
    const QPoint pageOrigin = page->mapToGlobal(QPoint(0, 0));
    QVERIFY2(qAbs(popup->x() - pageOrigin.x()) <= 2 && popup->y() >= pageOrigin.y() + 12 &&
                 popup->y() <= pageOrigin.y() + 40 && popup->height() >= 4 * 12,
             qPrintable(QStringLiteral("%1,%2 %3x%4 page at %5,%6")
                            .arg(popup->x())
                            .arg(popup->y())
                            .arg(popup->width())
                            .arg(popup->height())
                            .arg(pageOrigin.x())
                            .arg(pageOrigin.y())));
    // It shows the list as soon as it is there, not an empty box first.
    const QImage picture = popup->grab().toImage();
    QVERIFY2(darkPixels(picture) > 20, qPrintable(QString::number(darkPixels(picture))));

    if (how == QLatin1String("option")) {
        const int row = popup->height() / 4;
        const QPoint at(popup->width() / 2, row * option + row / 2);
        // The option under the pointer is marked, in the window's picture too. (Moved through the window
        // system: a move without a button is the cursor's, which no Wayland client may place.)
        QTest::mouseMove(popup->windowHandle(), at);
        QTRY_VERIFY_WITH_TIMEOUT(popup->grab().toImage() != picture, 5000);
        QTest::mouseClick(popup, Qt::LeftButton, {}, at);
    } else if (how == QLatin1String("keys")) {
        QTest::keyClick(popup, Qt::Key_Down);
        QTest::keyClick(popup, Qt::Key_Return);
    } else if (how == QLatin1String("escape")) {
        QTest::keyClick(popup, Qt::Key_Escape);
    } else if (how == QLatin1String("hidden")) {
        m_window->hide();
        QTRY_VERIFY_WITH_TIMEOUT(shownPopup() == nullptr, 5000);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        page->setFocus(Qt::OtherFocusReason);
    } else if (how == QLatin1String("host ends")) {
        QSignalSpy lost(m_browser, &WebBrowser::engineFailed);
        ::kill(pid_t(m_browser->hostProcessId()), SIGKILL);
        QVERIFY(lost.wait(5000));
    } else {
        // Through the window system, where the window's popup sees a press beside it.
        QWindow* window = m_window->windowHandle();
        QTest::mouseClick(window, Qt::LeftButton, {},
                          window->mapFromGlobal(m_after->mapToGlobal(m_after->rect().center())));
    }
    QTRY_VERIFY_WITH_TIMEOUT(shownPopup() == nullptr, 5000);
    if (how == QLatin1String("escape") || how == QLatin1String("beside") || how == QLatin1String("hidden")) {
        // Nothing was chosen, and the engine's list is closed too: the key goes to the list box, which moves
        // from the first option to the second.
        QTest::keyClick(page, Qt::Key_Down);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), title, 5000);
}

void TestPageHost::pageIsShownRowForRow()
{
    // The host draws the page for its frames in bands of rows: every row of the window's picture is the
    // page's, at the window's scale (run at 1.5 as well), and after a change of some rows, those rows change
    // and the rest stay.
    m_server.route("/rows", HttpServer::Response{200, "text/html; charset=utf-8", rowsPage(), {}, false});
    QVERIFY(load(QStringLiteral("/rows"), QStringLiteral("-")));
    QWidget* page = pageWidget(m_browser);
    QVERIFY(page->height() >= 200);
    QString wrong;
    const auto shows = [&](bool clicked) {
        wrong = rowsWrong(page->grab().toImage(), clicked);
        return wrong.isEmpty();
    };
    QVERIFY2(QTest::qWaitFor([&] { return shows(false); }, 10000), qPrintable(wrong));
    QVERIFY(
        clickUntil(page, QPoint(300, 20), [this] { return m_browser->LocationName() == QStringLiteral("clicked"); }));
    QVERIFY2(QTest::qWaitFor([&] { return shows(true); }, 5000), qPrintable(wrong));
}

void TestPageHost::pageStateReachesTheWindow_data()
{
    // What the page shows outside its frame: the pointer's shape, a tooltip, the text it copied.
    QTest::addColumn<QString>("relay");
    QTest::newRow("cursor over a link") << "cursor";
    QTest::newRow("tooltip of a link") << "tooltip";
    QTest::newRow("text copied by Ctrl+C") << "clipboard";
}

void TestPageHost::pageStateReachesTheWindow()
{
    QFETCH(QString, relay);
    QVERIFY(load(QStringLiteral("/relays"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QWidget* page = pageWidget(m_browser);
    const QPoint blank(300, 200);
    const QPoint link(60, 15);
    const auto shape = [page] { return page->cursor().shape(); };
    QTest::mouseMove(page, blank);
    QTRY_COMPARE_WITH_TIMEOUT(shape(), Qt::ArrowCursor, 5000);
    // The engine drops the pointer for its first moments after a load: moved on until the page answers.
    const auto hover = [&](const QPoint& at, Qt::CursorShape wanted) {
        return QTest::qWaitFor(
            [&] {
                QTest::mouseMove(page, at + QPoint(1, 0));
                QTest::mouseMove(page, at);
                return QTest::qWaitFor([&] { return shape() == wanted; }, 300);
            },
            10000);
    };
    if (relay == QLatin1String("cursor")) {
        QVERIFY(hover(link, Qt::PointingHandCursor));
        QVERIFY(hover(blank, Qt::ArrowCursor));
    } else if (relay == QLatin1String("tooltip")) {
        QToolTip::hideText();
        QVERIFY(hover(link, Qt::PointingHandCursor));
        // Held still over the link: the window shows the page's text, as for any widget.
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        QTextDocument shown;
        shown.setHtml(QToolTip::text());
        QCOMPARE(shown.toPlainText(), QStringLiteral("リンクの説明"));
        // Away from the link, the page's tooltip goes.
        QVERIFY(hover(blank, Qt::ArrowCursor));
        QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(page->toolTip().isEmpty(), 5000);
    } else {
        QGuiApplication::clipboard()->setText(QStringLiteral("前の文字"));
        QVERIFY(clickUntil(page, QPoint(30, 70),
                           [this] { return m_browser->LocationName() == QStringLiteral("c:写した文字"); }));
        QTest::keyClick(page, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("写した文字"), 5000);
    }
}

void TestPageHost::inputMethodComposesInTheField()
{
    QVERIFY(load(QStringLiteral("/field"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QWidget* page = pageWidget(m_browser);
    QTest::mouseMove(page, QPoint(30, 10));
    QVERIFY(clickUntil(page, QPoint(30, 10), [this] { return m_browser->LocationName() == QStringLiteral("a:"); }));
    // The field asks for the input method, with the caret where the candidate window goes.
    QTRY_VERIFY_WITH_TIMEOUT(page->inputMethodQuery(Qt::ImEnabled).toBool(), 5000);
    const QRect caret = page->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    QVERIFY2(caret.isValid() && QRect(0, 0, 220, 30).contains(caret.center()), qPrintable(QString::number(caret.x())));

    // Composed first: the page shows the preedit as typed so far, then takes the committed text.
    QInputMethodEvent preedit(QStringLiteral("にほん"), {{QInputMethodEvent::Cursor, 3, 1}});
    QApplication::sendEvent(page, &preedit);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("a:にほん"), 5000);
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("日本"));
    QApplication::sendEvent(page, &commit);
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("a:日本"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(page->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("日本"), 5000);
}

void TestPageHost::windowKeepsTheCookies()
{
    // The jar is the window's: a cookie the page host took reaches it at once, so a host ended the moment
    // the page completes loses nothing, and the next host gets the cookie before its first navigation.
    HttpServer::Response login = HttpServer::page("logged in");
    login.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("kept=7; Max-Age=86400; Path=/")));
    m_server.route("/cookie", login);
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    m_browser->Navigate2(m_server.url(QStringLiteral("/cookie")));
    QVERIFY(complete.wait(boundMs() + 5000));
    ::kill(pid_t(m_browser->hostProcessId()), SIGKILL);
    QFile jar(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kelpmoor/Tolvane/cookies"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (!jar.open(QIODevice::ReadOnly))
                return false;
            const bool kept = jar.readAll().contains("kept=7");
            jar.close();
            return kept;
        },
        5000));
    QVERIFY(load(QStringLiteral("/titled?withcookie"), QStringLiteral("確認OK")));
    const QList<HttpServer::Request> seen = m_server.requestsFor("/titled?withcookie");
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen.first().headers.value("cookie").contains("kept=7"), seen.first().headers.value("cookie").constData());
}

void TestPageHost::restingLeavesOneProcess()
{
    m_browser->rest();
    QTRY_COMPARE_WITH_TIMEOUT(processTree(QCoreApplication::applicationPid()).size(), 1, 10000);
    QCOMPARE(m_browser->hostProcessId(), 0);
    QCOMPARE(m_browser->LocationName(), QStringLiteral("確認OK"));
    // A click wakes it: the host starts again and loads the page once more.
    const qsizetype before = m_server.requestsFor("/titled").size();
    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    QTest::mouseClick(pageWidget(m_browser), Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(completesExactly(complete, 1, 20000));
    QCOMPARE(m_server.requestsFor("/titled").size(), before + 1);
    QVERIFY(m_browser->hostProcessId() > 0);
}

void TestPageHost::clickOnThePictureGivesThePageTheKeys_data()
{
    // The keys come before the woken page is back: at once, into the picture, or while its host starts.
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("typed at once") << true;
    QTest::newRow("typed while the page loads again") << false;
}

void TestPageHost::clickOnThePictureGivesThePageTheKeys()
{
    QFETCH(bool, atOnce);
    QVERIFY(load(QStringLiteral("/field"), QStringLiteral("-")));
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_browser->rest();
    QTRY_COMPARE_WITH_TIMEOUT(processTree(QCoreApplication::applicationPid()).size(), 1, 10000);
    // A field of the window's has the keyboard, its text selected: a key would replace it.
    m_before->setText(QStringLiteral("前の文字"));
    m_before->setFocus(Qt::TabFocusReason);
    m_before->selectAll();
    auto* still = m_browser->findChild<QWidget*>(QStringLiteral("WBStill"));
    QVERIFY(still != nullptr && still->isVisible());

    // A click on the first field drawn in the picture: the page has the keyboard at once.
    QTest::mouseClick(still, Qt::LeftButton, {}, QPoint(30, 10));
    QVERIFY(m_browser->isAncestorOf(QApplication::focusWidget()));
    if (!atOnce)
        QTRY_VERIFY_WITH_TIMEOUT(m_browser->hostProcessId() > 0, 10000);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
    // Once the page is back the click reaches the field under it, and the keys follow it there in order.
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->LocationName(), QStringLiteral("a:abc"), 20000);
    QCOMPARE(m_before->text(), QStringLiteral("前の文字"));
    QVERIFY(m_browser->isAncestorOf(QApplication::focusWidget()));
}

void TestPageHost::wokenPageRestsAgainWhenLeftAlone()
{
    // Two minutes without input, here three seconds; the user's input in between puts it off.
    constexpr int kIdleMs = 3000;
    qputenv("TOLVANE_IDLE_REST_MS", QByteArray::number(kIdleMs));
    const auto oneProcess = [] { return processTree(QCoreApplication::applicationPid()).size() == 1; };
    m_browser->rest();
    QTRY_VERIFY_WITH_TIMEOUT(oneProcess(), 10000);
    auto* still = m_browser->findChild<QWidget*>(QStringLiteral("WBStill"));
    QVERIFY(still != nullptr && still->isVisible());

    QSignalSpy complete(m_browser, &WebBrowser::DocumentComplete);
    QTest::mouseClick(pageWidget(m_browser), Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(completesExactly(complete, 1, 20000));
    const qint64 host = m_browser->hostProcessId();
    QVERIFY(host > 0);
    QVERIFY(!still->isVisible());
    QElapsedTimer sinceInput;
    QTest::qWait(kIdleMs * 2 / 3);
    QTest::mouseMove(pageWidget(m_browser), QPoint(60, 40));
    sinceInput.start();
    QTest::qWait(kIdleMs * 2 / 3);
    QCOMPARE(m_browser->hostProcessId(), host);
    // Left alone, it rests as after a confirmation: its picture, one process.
    QTRY_VERIFY_WITH_TIMEOUT(oneProcess(), kIdleMs + 10000);
    QVERIFY2(sinceInput.elapsed() >= kIdleMs, qPrintable(QString::number(sinceInput.elapsed())));
    QCOMPARE(m_browser->hostProcessId(), 0);
    QVERIFY(still->isVisible());
    QCOMPARE(m_browser->LocationName(), QStringLiteral("確認OK"));
    qunsetenv("TOLVANE_IDLE_REST_MS");
}

TOLVANE_TEST_MAIN(TestPageHost)
#include "tst_pagehost.moc"
