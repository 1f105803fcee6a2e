#include "settings/UserSettingsStore.h"

#include "core/RuntimeError.h"
#include "settings/IniText.h"
#include "settings/SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>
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
    throw RuntimeError(ErrorNumber::FileAccess, key + QStringLiteral(" (") + reason + QLatin1Char(')'));
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The draft that a save is made in: a copy of the file as it is now (none: empty), owner-only from its creation.
void writeDraft(const QString& file, const QString& draft, const QString& key)
{
    const int fd =
        ::open(QFile::encodeName(draft).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0)
        failSave(key, errnoText(errno));
    QFile out;
    out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    QFile in(file);
    if (!file.isEmpty() && in.exists() &&
        (!in.open(QIODevice::ReadOnly) || out.write(in.readAll()) != in.size() || !out.flush())) {
        QFile::remove(draft);
        failSave(key, QStringLiteral("cannot copy ") + file);
    }
}

// Drafts left by a copy of the program that died while saving; only called with the file's lock held.
void removeStaleDrafts(const QString& file)
{
    const QFileInfo info(file);
    QDir folder(info.absolutePath());
    for (const QString& name : folder.entryList({info.fileName() + QStringLiteral(".saving.*")}, QDir::Files))
        folder.remove(name);
}

// A rename is durable only once its folder is flushed.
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

UserSettingsStore::UserSettingsStore(ProblemReporter reportProblem, TypedByUser typedByUser)
    : m_reportProblem(std::move(reportProblem)), m_typedByUser(std::move(typedByUser))
{
}

QString UserSettingsStore::fileName(const QString& appName, const QString& section)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + appName +
           QLatin1Char('/') + section + QStringLiteral(".conf");
}

QString UserSettingsStore::GetSetting(const QString& appName, const QString& section, const QString& key,
                                      const QString& defaultValue)
{
    const QString file = fileName(appName, section);
    // Read by ourselves, not through QSettings, whose cache of the file notices a change only by its size
    // and millisecond time: another copy's save of a value of the same length would go unseen.
    const Version& version = current(file);
    noteReadable(file, version.text);
    const auto value = version.values.constFind(groupKey(section, key));
    return value == version.values.cend() ? defaultValue : *value;
}

void UserSettingsStore::SaveSetting(const QString& appName, const QString& section, const QString& key,
                                    const QString& value)
{
    const QString file = fileName(appName, section);
    const bool replacingUnreadable = m_unreadable.contains(file);
    if (replacingUnreadable) {
        // A file that does not read as settings may be the user's own edit gone wrong: the program's values
        // do not replace it; a field the user saves does, with the file kept beside it first.
        if (!m_typedByUser || !m_typedByUser(key))
            failSave(key, QStringLiteral("the settings file cannot be read and is left as it is"));
        keepUnreadableCopy(file, key);
    }
    // A settings file that is a link (dotfile managers make them) stays one: the save replaces what it
    // points to, in that file's own folder.
    QString target = file;
    for (int links = 0; links < 8 && QFileInfo(target).isSymLink(); ++links)
        target = QFileInfo(target).symLinkTarget();
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        failSave(key, QStringLiteral("cannot create ") + folder);

    // The save is made in a draft that replaces the file in one rename. QSettings itself would keep a value
    // it failed to write in its cache of the file, and every later read in this process would see it.
    // The lock is the one QSettings takes for the file, so other copies of the program wait for this save.
    QLockFile lock(file + QStringLiteral(".lock"));
    if (!lock.tryLock(10000)) {
        failSave(key, lock.error() == QLockFile::LockFailedError
                          ? QStringLiteral("the settings file is locked by another program")
                          : QStringLiteral("cannot write in ") + folder);
    }
    removeStaleDrafts(target);
    const QString draft = target + QStringLiteral(".saving.") + QString::number(::getpid()) + QLatin1Char('.') +
                          QString::number(++m_saves);
    // Over an unreadable file the new one starts empty, with what the window shows and the monitor keeps.
    writeDraft(replacingUnreadable ? QString() : file, draft, key);
    {
        QSettings settings(draft, QSettings::IniFormat);
        if (replacingUnreadable && m_carryOver) {
            for (const auto& [carriedKey, carriedValue] : m_carryOver())
                settings.setValue(groupKey(section, carriedKey), carriedValue);
        }
        settings.setValue(groupKey(section, key), value);
        settings.sync();
        if (settings.status() == QSettings::AccessError) {
            QFile::remove(draft);
            failSave(key, QStringLiteral("cannot write ") + draft);
        }
    }
    if (::rename(QFile::encodeName(draft).constData(), QFile::encodeName(target).constData()) != 0) {
        const int error = errno;
        QFile::remove(draft);
        failSave(key, errnoText(error));
    }
    syncFolder(target);
}

const UserSettingsStore::Version& UserSettingsStore::current(const QString& file)
{
    struct stat st
    {
    };
    FileState state{};
    const bool exists = ::stat(QFile::encodeName(file).constData(), &st) == 0;
    const bool missing = !exists && errno == ENOENT; // no file yet is no problem
    if (exists)
        state = FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    const auto known = m_versions.constFind(file);
    if (known != m_versions.cend() && known->state == state)
        return *known;
    Version version{state, missing, {}};
    if (exists && S_ISREG(st.st_mode)) {
        // What QSettings would take apart as keys of its own when it is not text is treated as unreadable.
        QFile in(file);
        if (in.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = in.readAll();
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString decoded = utf8.decode(bytes);
            version.text = !utf8.hasError() && std::none_of(bytes.cbegin(), bytes.cend(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 && c != '\n' && c != '\r' && c != '\t';
            });
            version.values = IniText::parse(decoded);
        }
    }
    return *m_versions.insert(file, version);
}

void UserSettingsStore::keepUnreadableCopy(const QString& file, const QString& key)
{
    const QString copy = file + QStringLiteral(".unreadable");
    if (QFileInfo::exists(copy) || !QFileInfo(file).isFile())
        return;
    if (!QFile::copy(file, copy) || !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner))
        failSave(key, QStringLiteral("cannot keep a copy of the unreadable settings file"));
    if (m_reportProblem)
        m_reportProblem(QStringLiteral("読めない設定ファイルを保存しました: ") + copy);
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
