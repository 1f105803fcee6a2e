#include "settings/SettingsKeys.h"

#include "settings/SettingsStore.h"

#include <QCoreApplication>

namespace Settings {

namespace {
const KeyInfo& info(Key key)
{
    for (const KeyInfo& entry : Table) {
        if (entry.key == key)
            return entry;
    }
    Q_UNREACHABLE();
}
} // namespace

QString keyName(Key key)
{
    return QString::fromLatin1(info(key).name);
}

QString defaultValue(Key key)
{
    return QString::fromLatin1(info(key).defaultValue);
}

bool isTypedByUser(const QString& name)
{
    for (const KeyInfo& entry : Table) {
        if (name == QLatin1String(entry.name))
            return entry.typedByUser;
    }
    return false;
}

void applyProgramIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kelpmoor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
}

QString appName()
{
    return QCoreApplication::organizationName();
}

QString section()
{
    return QCoreApplication::applicationName();
}

QString read(SettingsStore& store, Key key)
{
    return store.GetSetting(appName(), section(), keyName(key), defaultValue(key));
}

void write(SettingsStore& store, Key key, const QString& value)
{
    store.SaveSetting(appName(), section(), keyName(key), value);
}

} // namespace Settings
