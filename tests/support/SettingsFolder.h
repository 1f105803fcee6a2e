#pragma once

#include "core/ProgramIdentity.h"
#include "settings/SettingsStore.h"
#include "settings/UserSettingsStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

// A configuration folder of the test's own for the real store (XDG_CONFIG_HOME points into it while it
// lives); a test makes one anew for each test function.
class SettingsFolder
{
public:
    SettingsFolder()
    {
        Identity::apply();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path()));
    }

    QString path() const { return m_folder.path(); }
    QString filePath(const QString& name) const { return m_folder.filePath(name); }

private:
    QTemporaryDir m_folder;
};

// The program's settings file and the store's calls under the program's names.
namespace SettingsFiles {

inline QString file()
{
    return UserSettingsStore::fileName(Identity::companyName(), Identity::applicationTitle());
}

inline QString get(SettingsStore& store, const QString& key, const QString& def = QStringLiteral("<default>"))
{
    return store.GetSetting(Identity::companyName(), Identity::applicationTitle(), key, def);
}

inline QString get(SettingsStore& store, const char* key)
{
    return get(store, QLatin1String(key));
}

inline void save(SettingsStore& store, const QString& key, const QString& value)
{
    store.SaveSetting(Identity::companyName(), Identity::applicationTitle(), key, value);
}

inline void save(SettingsStore& store, const char* key, const QString& value)
{
    save(store, QLatin1String(key), value);
}

inline QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes the whole file, making its folder; false when it could not.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The permission bits, or -1 when there is no such file.
inline int mode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace SettingsFiles
