#include "settings/UserSettingsStore.h"

#include "core/OwnFiles.h"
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
#include <sys/stat.h>
#include <utility>

namespace {

// A settings file far larger than any the program writes is not read: a few hand-edited megabytes at most.
constexpr qint64 kLargestFile = 16 * 1024 * 1024;

[[noreturn]] void failSave(const QString& key, const QString& reason)
{
    // The value may hold credentials: only the key's name goes into the description.
    throw RuntimeError(ErrorNumber::FileAccess, key + QStringLiteral(" (") + reason + QLatin1Char(')'));
}

// A file that is there and cannot be read is no file of defaults: the reader learns that nothing was read.
[[noreturn]] void failRead(const QString& file, const QString& reason)
{
    throw RuntimeError(ErrorNumber::FileAccess, QStringLiteral("設定ファイルを読めません: ") + file +
                                                    QStringLiteral(" (") + reason + QLatin1Char(')'));
}

// A settings file that is a link (dotfile managers make them) is read and saved where it points.
QString linkTarget(const QString& file)
{
    QString target = file;
    for (int links = 0; links < 8 && QFileInfo(target).isSymLink(); ++links)
        target = QFileInfo(target).symLinkTarget();
    return target;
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
    // A settings file that is a link stays one: the save replaces what it points to, in that file's folder.
    const QString target = linkTarget(file);
    const QString folder = QFileInfo(target).absolutePath();
    if (Expected<Saved> made = OwnFiles::makeFolder(folder); !made)
        failSave(key, QStringLiteral("cannot create ") + folder + QStringLiteral(": ") + made.error().reason);

    // The save is made in a draft that replaces the file in one rename. QSettings itself would keep a value
    // it failed to write in its cache of the file, and every later read in this process would see it.
    // The lock is the one QSettings takes for the file, so other copies of the program wait for this save.
    QLockFile lock(file + QStringLiteral(".lock"));
    if (!lock.tryLock(10000)) {
        failSave(key, lock.error() == QLockFile::LockFailedError
                          ? QStringLiteral("the settings file is locked by another program")
                          : QStringLiteral("cannot write in ") + folder);
    }
    // The draft starts as a copy of the file (none: empty); over an unreadable file it starts empty, with what
    // the window shows and the monitor keeps. A file that is there and cannot be read is not saved over.
    QByteArray before;
    if (!replacingUnreadable) {
        Expected<QByteArray> read = OwnFiles::read(target, kLargestFile);
        if (!read && !read.error().missing())
            failSave(key, QStringLiteral("cannot read ") + target + QStringLiteral(": ") + read.error().reason);
        if (read)
            before = std::move(read).value();
    }
    Expected<OwnFiles::Draft> draft = OwnFiles::Draft::create(target, before);
    if (!draft)
        failSave(key, draft.error().reason);
    {
        // QSettings writes its own form of the values, as it always has; the draft stays owner-only.
        QSettings settings(draft.value().path(), QSettings::IniFormat);
        if (replacingUnreadable && m_carryOver) {
            for (const auto& [carriedKey, carriedValue] : m_carryOver())
                settings.setValue(groupKey(section, carriedKey), carriedValue);
        }
        settings.setValue(groupKey(section, key), value);
        settings.sync();
        if (settings.status() == QSettings::AccessError)
            failSave(key, QStringLiteral("cannot write ") + draft.value().path());
    }
    if (Expected<Saved> saved = draft.value().commit(); !saved)
        failSave(key, saved.error().reason);
}

const UserSettingsStore::Version& UserSettingsStore::current(const QString& file)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) {
        if (errno != ENOENT)
            failRead(file, QString::fromLocal8Bit(std::strerror(errno)));
        return m_versions.insert(file, Version{FileState{}, true, {}}).value(); // no file yet is no problem
    }
    const FileState state{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    const auto known = m_versions.constFind(file);
    if (known != m_versions.cend() && known->state == state)
        return *known;
    Expected<QByteArray> read = OwnFiles::read(linkTarget(file), kLargestFile);
    if (!read) {
        if (read.error().missing())
            return m_versions.insert(file, Version{FileState{}, true, {}}).value();
        failRead(file, read.error().reason);
    }
    // What QSettings would take apart as keys of its own when it is not text is treated as unreadable.
    const QByteArray& bytes = read.value();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(bytes);
    const bool text = !utf8.hasError() && std::none_of(bytes.cbegin(), bytes.cend(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && c != '\n' && c != '\r' && c != '\t';
    });
    return m_versions.insert(file, Version{state, text, IniText::parse(decoded)}).value();
}

void UserSettingsStore::keepUnreadableCopy(const QString& file, const QString& key)
{
    const QString copy = file + QStringLiteral(".unreadable");
    if (QFileInfo::exists(copy) || !QFileInfo(file).isFile())
        return;
    const Expected<QByteArray> bytes = OwnFiles::read(linkTarget(file), kLargestFile);
    const Expected<Saved> kept = bytes ? OwnFiles::save(copy, bytes.value()) : Expected<Saved>(bytes.error());
    if (!kept)
        failSave(key, QStringLiteral("cannot keep a copy of the unreadable settings file: ") + kept.error().reason);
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
