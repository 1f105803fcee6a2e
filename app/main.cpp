#include "address/BackgroundAddressLookup.h"
#include "address/HostAddressLookup.h"
#include "address/NetworkAddressQuery.h"
#include "address/NetworkChanges.h"
#include "address/PosixSockets.h"
#include "app/CaretBlink.h"
#include "app/DesktopNotices.h"
#include "app/DialogMessageBox.h"
#include "app/DisplayProbe.h"
#include "app/JapaneseTexts.h"
#include "app/TerminationSignals.h"
#include "app/frmTolvane.h"
#include "browser/QuietMessages.h"
#include "browser/WebBrowser.h"
#include "core/Clock.h"
#include "core/FailureReport.h"
#include "core/ProgramIdentity.h"
#include "monitor/HistoryFile.h"
#include "monitor/SyslogEventLog.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

// --help and --version answer at once, with or without a display; the program takes nothing else.
// Returns the exit code when the program is not to start.
std::optional<int> answerCommandLine(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (arguments.size() <= 1)
        return std::nullopt;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("ダイナミックDNSの登録を最新に保ちます。"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("このヘルプを表示して終了します。"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("バージョンを表示して終了します。"));
    parser.addOption(help);
    parser.addOption(version);
    const QString name = QLatin1String(Identity::ExecutableName);
    // Qt's own words for these are English, and no translator is loaded this early.
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        const QStringList unknown = parser.unknownOptionNames();
        const QString problem = !unknown.isEmpty() ? QStringLiteral("不明なオプションです: ") + unknown.first()
                                                   : QStringLiteral("引数は受け付けません: ") +
                                                         parser.positionalArguments().value(0, parser.errorText());
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(name), qUtf8Printable(problem));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(
            qUtf8Printable(QStringLiteral("使い方: ") + name + QStringLiteral(" [オプション]\n") +
                           parser.applicationDescription() + QStringLiteral("\n\nオプション:\n  -h, --help     ") +
                           help.description() + QStringLiteral("\n  -v, --version  ") + version.description() +
                           QStringLiteral("\n\n設定: ~/.config/Kelpmoor/Tolvane.conf  ログ: journalctl -t Tolvane\n")),
            stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                    qUtf8Printable(QCoreApplication::applicationVersion()));
        return 0;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    Identity::apply();
    if (const std::optional<int> answered = answerCommandLine(argc, argv))
        return *answered;
    // The window and the page are drawn in software. OpenGL under X would only load Mesa's software
    // rasteriser once the browser starts, with a thread for every core and 50 MB more resident.
    dropNotesUsersCannotActOn();
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Started where no display answers (from ssh, a text console, a user service), Qt would abort. The
    // program does its work without a window as well, so it runs on the offscreen platform and says so once.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !displayReachable()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "%s: %s\n", Identity::ExecutableName,
                     qUtf8Printable(QStringLiteral("画面に接続できません。Qt の offscreen プラットフォームで動きます"
                                                   "（ウィンドウは表示されませんが、更新と確認は続きます）。")));
    }
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QLatin1String(Identity::DesktopId));
    useJapaneseTexts(app);
    CaretBlink caret;

    // The platform's services, each made once here and handed to what uses it.
    SyslogEventLog log;
    SystemClock clock;
    DialogMessageBox messageBox;
    // The host lookup runs on a thread of its own. A thread still waiting on the resolver when the program
    // ends may use the sockets and the host lookup after main() returns, so those two are never freed.
    BackgroundAddressLookup lookup(messageBox);
    auto* sockets = new PosixSockets;
    lookup.setSource(*new HostAddressLookup(*sockets, lookup.messageRelay()));
    UserSettingsStore store([&log](const QString& problem) { reportFailure(log, problem); });
    // Behind a router, the address as the Internet sees it, from the URL the user named; with none, the host's.
    bool intervalSet = false;
    const int interval = qEnvironmentVariableIntValue("TOLVANE_ADDRESS_INTERVAL_MS", &intervalSet);
    NetworkAddressQuery address(
        lookup, [&store] { return Settings::read(store, Settings::Key::AddressURL); }, log, clock,
        intervalSet && interval > 0 ? interval : NetworkAddressQuery::DefaultIntervalMs);
    NetworkChanges changes;
    QObject::connect(&changes, &NetworkChanges::changed, &address, [&address] { address.askNow(); });

    DesktopNotices notices;
    HistoryFile history(HistoryFile::defaultPath(), [&log](const QString& problem) { reportFailure(log, problem); });

    frmTolvane window({store, log, clock, address, WebBrowser::defaultEnginePath(), &notices, &history});
    QObject::connect(&notices, &DesktopNotices::activationRequested, &window, &frmTolvane::bringForward);
    store.setCarryOver([&window] { return window.valuesToKeep(); });
    // Asked to end, the program closes its windows (the focused field is saved) and leaves at once, also
    // from inside a message box or a login dialog.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [] {
        QApplication::closeAllWindows();
        // The session's end signals the engine's helper processes too, and the engine then complains on its
        // way out that they are gone; the edits are saved and reported by now, so nothing else is said.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        QApplication::exit(0);
    });
    window.show();
    return QApplication::exec();
}
