// The page as the window shows it after a navigation: the time from Navigate2 to the first frame of the new
// page painted in the window, with the page host already running (the page cache warm) and with the host
// started by the navigation. Prints the medians in ms: warm, then started.
#include "browser/WebBrowser.h"
#include "core/ProgramIdentity.h"
#include "support/HttpServer.h"
#include "support/TestMain.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Milliseconds until the browser's page widget paints after the navigation, once the page's own colour shows.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget* view) : m_view(view) { view->installEventFilter(this); }
    double wait(const std::function<void()>& navigate, QRgb colour)
    {
        m_colour = colour;
        m_seen = false;
        m_clock.start();
        navigate();
        (void)QTest::qWaitFor([this] { return m_seen; }, 20000);
        return m_seen ? m_at : -1;
    }

private:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_view && event->type() == QEvent::Paint && !m_seen) {
            // After the widget has drawn: a posted check reads what it drew.
            QTimer::singleShot(0, this, [this] {
                if (m_seen)
                    return;
                const QImage drawn = m_view->grab(QRect(10, 100, 1, 1)).toImage();
                if (!drawn.isNull() && drawn.pixel(0, 0) == m_colour) {
                    m_seen = true;
                    m_at = double(m_clock.nsecsElapsed()) / 1e6;
                }
            });
        }
        return QObject::eventFilter(watched, event);
    }

    QWidget* m_view;
    QElapsedTimer m_clock;
    QRgb m_colour = 0;
    bool m_seen = false;
    double m_at = 0;
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    useTestHome(home);
    Identity::apply();
    QApplication app(argc, argv);
    HttpServer server;
    server.listen();
    const auto coloured = [](const char* colour) {
        return HttpServer::Response{
            200,
            "text/html; charset=utf-8",
            QByteArray("<!DOCTYPE html><html><head><title>c</title></head><body style=\"background: ") + colour +
                "\"></body></html>",
            {},
            false};
    };
    server.route("/red", coloured("#ff0000"));
    server.route("/blue", coloured("#0000ff"));
    WebBrowser browser(WebBrowser::defaultEnginePath());
    browser.resize(600, 300);
    browser.show();
    browser.setBrowserVisible(true);
    QWidget* view = browser.findChild<QWidget*>(QStringLiteral("WBView"));
    FirstPaint paint(view);
    QList<double> warm;
    QList<double> started;
    for (int i = 0; i < 10; ++i) {
        const bool red = i % 2 == 0;
        const double ms =
            paint.wait([&] { browser.Navigate2(server.url(red ? QStringLiteral("/red") : QStringLiteral("/blue"))); },
                       red ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
        if (i >= 2)
            warm.append(ms);
        QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
        complete.wait(200);
    }
    for (int i = 0; i < 5; ++i) {
        browser.rest();
        (void)QTest::qWaitFor([&] { return browser.hostProcessId() == 0; }, 10000);
        const bool red = i % 2 == 0;
        started.append(
            paint.wait([&] { browser.Navigate2(server.url(red ? QStringLiteral("/red") : QStringLiteral("/blue"))); },
                       red ? qRgb(255, 0, 0) : qRgb(0, 0, 255)));
        QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
        complete.wait(500);
    }
    std::printf("%.0f %.0f\n", median(warm), median(started));
    return 0;
}
