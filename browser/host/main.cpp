#include "browser/QuietMessages.h"
#include "browser/engine/EngineFlags.h"
#include "browser/host/PageHost.h"
#include "core/ProgramIdentity.h"

#include <QApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// The page host: started by the window with its end of their socket pair as descriptor 3, it shows the page
// on Qt's offscreen platform and ends when the window tells it to, or when the window is gone.
int main(int argc, char* argv[])
{
    constexpr int kChannel = 3;
    struct stat channel
    {
    };
    if (::fstat(kChannel, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        std::fputs("tolvane-page-host: started by gTolvane only\n", stderr);
        return 2;
    }
    // The window says what is worth saying; the notes it drops for itself are dropped here too.
    dropNotesUsersCannotActOn();
    // Nobody sees this process's windows: the window draws its frames. No display is reached, and no OpenGL.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // Chromium refuses to start its sandbox as root; for every other user it stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The engine builds its accessibility tree on Linux only with this set, and then only while the window
    // asks for it (a screen reader reads the page).
    qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    QByteArray flags = withEngineFeatures(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    // The engine drops the user's input to a page until its first frame after the load is shown; the frames
    // here go a way it does not see, and the first click or key went nowhere.
    if (!flags.contains("--allow-pre-commit-input"))
        flags += " --allow-pre-commit-input";
    // Between two pages of one server the engine holds the old frame until the new page has drawn, or half a
    // second, and a page without much to draw showed half a second late. A list of the user's own is left
    // as it is.
    if (!flags.contains("--disable-features="))
        flags += " --disable-features=PaintHolding";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // The engine describes its OpenGL set-up on every start; QT_LOGGING_RULES can still bring that back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    Identity::apply();
    // The engine takes its language from the default locale as it starts: its error pages and its own texts
    // are Japanese like the window's, whatever the user's locale.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int code = 0;
    {
        PageHost host(kChannel);
        code = QApplication::exec();
    }
    return code;
}
