// The browser over a long wait for confirmation: the real window and engine, 200 check-page loads, one per
// tick, against pages served here. Prints the process tree's PSS after the first check load and after the
// last, in MiB, and how many loads completed.
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <cstdio>
#include <map>
#include <vector>

namespace {

double treePssMiB(qint64 root)
{
    std::map<qint64, std::vector<qint64>> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        children[fields.value(1).toLongLong()].push_back(pid);
    }
    double kib = 0;
    std::vector<qint64> todo{root};
    while (!todo.empty()) {
        const qint64 pid = todo.back();
        todo.pop_back();
        for (const qint64 child : children[pid])
            todo.push_back(child);
        QFile rollup(QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/smaps_rollup"));
        if (!rollup.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& row : rollup.readAll().split('\n')) {
            if (row.startsWith("Pss:"))
                kib += row.mid(4).trimmed().split(' ').value(0).toDouble();
        }
    }
    return kib / 1024.0;
}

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
    Settings::applyProgramIdentity();
    QApplication app(argc, argv);

    HttpServer server;
    server.listen();
    server.route("/update", HttpServer::page("good 203.0.113.5"));
    server.route("/check", HttpServer::page("not yet"));
    UserSettingsStore store;
    Settings::write(store, Settings::Key::URL, server.url(QStringLiteral("/update")));
    Settings::write(store, Settings::Key::CheckTitle, QStringLiteral("confirmed"));
    Settings::write(store, Settings::Key::CheckURL, server.url(QStringLiteral("/check")));
    FakeLog log;
    FakeClock clock;
    FakeSockets sockets;
    sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    FakeMessageBox messageBox;
    frmTolvane window({store, log, clock, sockets, messageBox, QStringLiteral(TOLVANE_ENGINE_PLUGIN)});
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
