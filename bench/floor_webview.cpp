// The floor for the browser figures: a bare QWebEngineView showing one page, reloading it every given
// number of seconds if asked.
//   floor_webview <url> [reload seconds]
#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1"); // as the program does for root
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setWindowTitle(QStringLiteral("floor webview"));
    view.resize(406, 244);
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    view.show();
    QTimer reload;
    if (argc > 2) {
        QObject::connect(&reload, &QTimer::timeout, &view, &QWebEngineView::reload);
        reload.start(QString::fromLocal8Bit(argv[2]).toInt() * 1000);
    }
    return QApplication::exec();
}
