// Another copy of the program's settings store, for the tests that kill it while it saves or run two at once.
//   settings_writer loop <tag>      saves URL, CheckURL and IPAddress as "<tag>-<n>-<key>", n = 1, 2, ... forever
//   settings_writer set <key> <value>
//   settings_writer get <key>
#include "core/ProgramIdentity.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Identity::apply();
    UserSettingsStore store;
    const auto save = [&store](const QString& key, const QString& value) {
        store.SaveSetting(Identity::companyName(), Identity::applicationTitle(), key, value);
    };
    if (argc == 3 && std::strcmp(argv[1], "loop") == 0) {
        const QString tag = QString::fromLocal8Bit(argv[2]);
        std::printf("started\n");
        std::fflush(stdout);
        for (qint64 n = 1;; ++n) {
            for (const char* key : {"URL", "CheckURL", "IPAddress"})
                save(QLatin1String(key),
                     tag + QLatin1Char('-') + QString::number(n) + QLatin1Char('-') + QLatin1String(key));
        }
    }
    if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
        save(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
        const QString value = store.GetSetting(Identity::companyName(), Identity::applicationTitle(),
                                               QString::fromLocal8Bit(argv[2]), QStringLiteral("<none>"));
        std::printf("%s\n", value.toUtf8().constData());
        return 0;
    }
    std::fprintf(stderr, "usage: settings_writer loop <tag> | set <key> <value> | get <key>\n");
    return 2;
}
