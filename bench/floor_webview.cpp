// The floor for the browser figures: a bare QWebEngineView showing one page in this process, reloading it
// every given number of seconds if asked.
//   floor_webview [--like-host] [--size WxH] [--load-every S] <url> [reload seconds]
// --like-host sets up the engine as the page host does wherever that changes the work: drawn in software
// with no OpenGL (no GLX either), the host's engine flags and language (Japanese, which also picks the
// fonts), an off-the-record profile with the cache in memory, every request to the server, no page icons.
// --load-every loads the address again every S seconds, as a check tick navigates. --size is the view's
// size in Qt's pixels.
#include "browser/engine/EngineFlags.h"

#include <QApplication>
#include <QLocale>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <unistd.h>

namespace {

class FromTheServer : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        info.setHttpHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
        info.setHttpHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    }
};

void likeTheHost()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QByteArray flags = withEngineFeatures(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    flags += " --allow-pre-commit-input --disable-features=PaintHolding";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList args;
    bool likeHost = false;
    QSize size(406, 244);
    int loadEvery = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--like-host")
            likeHost = true;
        else if (arg == "--size" && i + 1 < argc) {
            const QList<QByteArray> wh = QByteArray(argv[++i]).split('x');
            size = QSize(wh.value(0).toInt(), wh.value(1).toInt());
        } else if (arg == "--load-every" && i + 1 < argc)
            loadEvery = QByteArray(argv[++i]).toInt();
        else
            args.append(QString::fromLocal8Bit(arg));
    }
    if (args.isEmpty())
        return 2;
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1"); // as the program does for root
    if (likeHost)
        likeTheHost();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    if (likeHost) {
        auto* profile = new QWebEngineProfile(&app);
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setUrlRequestInterceptor(new FromTheServer(profile));
        profile->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
        profile->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
        view.setPage(new QWebEnginePage(profile, &view));
    }
    view.setWindowTitle(QStringLiteral("floor webview"));
    view.resize(size);
    const QUrl url(args.at(0));
    view.load(url);
    view.show();
    QTimer reload;
    if (args.size() > 1) {
        QObject::connect(&reload, &QTimer::timeout, &view, &QWebEngineView::reload);
        reload.start(args.at(1).toInt() * 1000);
    } else if (loadEvery > 0) {
        QObject::connect(&reload, &QTimer::timeout, &view, [&view, url] { view.load(url); });
        reload.start(loadEvery * 1000);
    }
    return QApplication::exec(); // the view, and its page with it, goes before the profile
}
