// The cost of one tick with an unchanged address, the resolver left out: the real monitor over the real
// settings file, 1000 ticks, each timed on its own. Prints the median and the slowest in microseconds.
#include "address/AddressSource.h"
#include "browser/BrowserControl.h"
#include "core/Clock.h"
#include "core/EventLog.h"
#include "core/ProgramIdentity.h"
#include "monitor/MonitorWindow.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// One object fills four of the six places the monitor is given, leaving the settings store and the
// clock real. Its answers are constants and its actions do no more than count, which keeps
// lookups, pages and windows out of the timing.
struct Fixed : AddressSource, BrowserControl, MonitorWindow, EventLog
{
    QString LookupHostAddress() override { return QStringLiteral("203.0.113.5"); }
    void Navigate2(const QString&) override { ++navigations; }
    QString LocationName() const override { return {}; }
    QString loadFailure() const override { return {}; }
    void setBrowserVisible(bool) override {}
    QString updateUrlText() const override { return {}; }
    QString checkTitleText() const override { return {}; }
    QString checkUrlText() const override { return {}; }
    void setOuterHeightTwips(int) override {}
    void LogEvent(const QString&, int) override { ++entries; }
    int navigations = 0;
    int entries = 0;
};
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Identity::apply();
    QTemporaryDir home;
    // Set before the store is built, because a configuration path looked up earlier would be the
    // user's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    UserSettingsStore store;
    // The stored IPAddress equals what LookupHostAddress returns, so the ticks find the address
    // unchanged.
    for (const auto& [key, value] :
         {std::pair(Settings::Key::URL, "http://update.test/"), std::pair(Settings::Key::CheckTitle, "OK"),
          std::pair(Settings::Key::CheckURL, "http://check.test/"), std::pair(Settings::Key::IPAddress, "203.0.113.5")})
        Settings::write(store, key, QString::fromLatin1(value));
    Fixed fixed;
    SystemClock clock;
    UpdateMonitor monitor({fixed, fixed, store, clock, fixed, fixed});
    qint32 state = StateIdle;

    std::vector<qint64> nanoseconds;
    QElapsedTimer timer;
    for (int i = 0; i < 1000; ++i) {
        timer.start();
        monitor.tmrCheck_Timer(state);
        // The elapsed time is read before push_back runs, so growth of the vector is not counted.
        nanoseconds.push_back(timer.nsecsElapsed());
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    // The median of 1000 sorted values is the one at index 500, and 12345 ns prints as 12.3. The
    // third figure adds up the Navigate2 and LogEvent calls of the whole run.
    std::printf("%.1f %.1f %d\n", nanoseconds[nanoseconds.size() / 2] / 1000.0, nanoseconds.back() / 1000.0,
                fixed.navigations + fixed.entries);
    return 0;
}
