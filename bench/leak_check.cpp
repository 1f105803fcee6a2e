// The browser over a long wait for confirmation: the real window and engine, 200 check-page loads, one per
// tick, against pages served here. Prints the process tree's PSS after the first check load and after the
// last, in MiB, and how many loads completed.
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "core/ProgramIdentity.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/HttpServer.h"
#include "support/Processes.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QSignalSpy>

#include <cstdio>

namespace {

bool load(frmTolvane& window, WebBrowser& browser)
{
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    window.tmrCheck_Timer();
    return !complete.isEmpty() || complete.wait(20000);
}

} // namespace

int main(int argc, char* argv[])
{
    const int loads = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    QTemporaryDir home;
    useTestHome(home);
    Identity::apply();
    QApplication app(argc, argv);

    HttpServer server;
    server.listen();
    server.route("/update", HttpServer::page("good 203.0.113.5"));
    server.route("/check", HttpServer::page("not yet"));
    UserSettingsStore store;
    Settings::write(store, Settings::Key::URL, server.url(QStringLiteral("/update")));
    Settings::write(store, Settings::Key::CheckTitle, QStringLiteral("confirmed"));
    Settings::write(store, Settings::Key::CheckURL, server.url(QStringLiteral("/check")));
    WindowFakes fakes;
    fakes.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    frmTolvane window(fakes.platform(store, QStringLiteral(TOLVANE_ENGINE_PLUGIN)));
    window.show();
    auto* browser = window.findChild<WebBrowser*>(QStringLiteral("WB"));

    if (!load(window, *browser) || window.updateState() != StateChecking) {
        std::fprintf(stderr, "the update page did not load (state %d)\n", window.updateState());
        return 1;
    }
    int done = 0;
    double first = 0;
    for (int i = 0; i < loads; ++i) {
        if (load(window, *browser))
            ++done;
        if (i == 0) {
            QTest::qWait(2000);
            first = treePssMiB(QCoreApplication::applicationPid());
        }
    }
    QTest::qWait(2000);
    std::printf("%.1f %.1f %d\n", first, treePssMiB(QCoreApplication::applicationPid()), done);
    return 0;
}
