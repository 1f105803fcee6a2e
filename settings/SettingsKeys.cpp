/*
 * Ties each Key to its row in Table, which holds its stored name and default, and passes reads and
 * writes to the store handed in. Nothing is kept here between calls.
 */
#include "settings/SettingsKeys.h"

#include "core/ProgramIdentity.h"
#include "settings/SettingsStore.h"

namespace Settings {

namespace {
const KeyInfo& info(Key key)
{
    for (const KeyInfo& entry : Table) {
        if (entry.key == key)
            return entry;
    }
    // Reached only by a Key that has no row in Table, so a new enumerator needs its row before
    // use.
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

QString read(SettingsStore& store, Key key)
{
    return store.GetSetting(Identity::companyName(), Identity::applicationTitle(), keyName(key), defaultValue(key));
}

void write(SettingsStore& store, Key key, const QString& value)
{
    store.SaveSetting(Identity::companyName(), Identity::applicationTitle(), keyName(key), value);
}

} // namespace Settings
