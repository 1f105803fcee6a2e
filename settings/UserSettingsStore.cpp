#include "settings/UserSettingsStore.h"

#include "monitor/RuntimeError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

[[noreturn]] void failSave(const QString& key, const QString& reason)
{
    // The value may hold credentials: only the key's name goes into the description.
    throw RuntimeError(ErrorNumber::FileAccess, QStringLiteral("Path/File access error: ") + key +
                                                    QStringLiteral(" (") + reason + QLatin1Char(')'));
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// QSettings creates its file world-readable and keeps whatever mode it finds, so the file is made
// owner-only before anything is written into it.
void makeOwnerOnlyFile(const QString& file, const QString& key)
{
    const QFileInfo info(file);
    if (!QDir().mkpath(info.absolutePath()))
        failSave(key, QStringLiteral("cannot create ") + info.absolutePath());
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0)
        failSave(key, errnoText(errno));
    const int chmodResult = ::fchmod(fd, kOwnerOnly);
    const int chmodError = errno;
    ::close(fd);
    if (chmodResult != 0)
        failSave(key, errnoText(chmodError));
}

// The rename that QSettings commits with is durable only once its folder is flushed.
void syncFolder(const QString& file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString groupKey(const QString& section, const QString& key)
{
    return section + QLatin1Char('/') + key;
}

} // namespace

UserSettingsStore::UserSettingsStore(ProblemReporter reportProblem) : m_reportProblem(std::move(reportProblem)) {}

QString UserSettingsStore::fileName(const QString& appName, const QString& section)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + appName +
           QLatin1Char('/') + section + QStringLiteral(".conf");
}

QString UserSettingsStore::GetSetting(const QString& appName, const QString& section, const QString& key,
                                      const QString& defaultValue)
{
    const QString file = fileName(appName, section);
    // A fresh QSettings re-reads the file whenever its size or time changed, so another running copy's or
    // an editor's change is seen; it keeps no value of ours in memory.
    const QSettings settings(file, QSettings::IniFormat);
    noteReadable(file, settings.status() == QSettings::NoError);
    const QVariant value = settings.value(groupKey(section, key));
    if (!value.isValid())
        return defaultValue;
    // A hand-edited value with unquoted commas reads as a list; give it back as it was typed.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

void UserSettingsStore::SaveSetting(const QString& appName, const QString& section, const QString& key,
                                    const QString& value)
{
    const QString file = fileName(appName, section);
    makeOwnerOnlyFile(file, key);
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(groupKey(section, key), value);
        settings.sync();
        if (settings.status() == QSettings::AccessError)
            failSave(key, QStringLiteral("cannot write ") + file);
    }
    syncFolder(file);
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) == 0 && (st.st_mode & 0777) != kOwnerOnly)
        failSave(key, QStringLiteral("file is not owner-only"));
}

void UserSettingsStore::noteReadable(const QString& file, bool readable)
{
    if (readable) {
        m_unreadable.remove(file);
        return;
    }
    if (m_unreadable.contains(file))
        return;
    m_unreadable.insert(file);
    if (m_reportProblem)
        m_reportProblem(QStringLiteral("設定ファイルを読めません: ") + file);
}
