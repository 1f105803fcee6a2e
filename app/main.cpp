#include "address/PosixSockets.h"
#include "app/DialogMessageBox.h"
#include "app/JapaneseTexts.h"
#include "app/TerminationSignals.h"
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
    useJapaneseTexts(app);

    SyslogEventLog log;
    SystemClock clock;
    PosixSockets sockets;
    DialogMessageBox messageBox;
    UserSettingsStore store([&log](const QString& problem) { log.LogEvent(problem, EventLog::Error); });

    frmTolvane window({store, log, clock, sockets, messageBox, WebBrowser::defaultEnginePath()});
    store.setCarryOver([&window] { return window.valuesToKeep(); });
    // Asked to end, the program closes its windows (the focused field is saved) and leaves at once, also
    // from inside a message box or a login dialog.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [] {
        QApplication::closeAllWindows();
        QApplication::exit(0);
    });
    window.show();
    return QApplication::exec();
}
