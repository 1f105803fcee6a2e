#include "address/PosixSockets.h"
#include "app/DialogMessageBox.h"
#include "app/frmTolvane.h"
#include "browser/WebBrowser.h"
#include "monitor/Clock.h"
#include "monitor/SyslogEventLog.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    Settings::applyProgramIdentity();
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("com.kelpmoor.Tolvane"));

    SyslogEventLog log;
    SystemClock clock;
    PosixSockets sockets;
    DialogMessageBox messageBox;
    UserSettingsStore store([&log](const QString& problem) { log.LogEvent(problem, EventLog::Error); });

    frmTolvane window({store, log, clock, sockets, messageBox, WebBrowser::defaultEnginePath()});
    window.show();
    return QApplication::exec();
}
