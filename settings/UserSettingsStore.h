#pragma once

#include "settings/SettingsKeys.h"
#include "settings/SettingsStore.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <sys/types.h>

// The store as an INI file per application name and section, in the user's configuration folder:
// $XDG_CONFIG_HOME/<appName>/<section>.conf, the values in the group [<section>].
// Every read sees the file as it is now; every save is on disk, owner-only (0600), when it returns.
// A file that is there and cannot be read (not a regular file, far too large, refused by the system) throws
// RuntimeError 75 from every read: it is never taken for a file of defaults.
// A file that does not read as text is reported once, and only the values the user typed are saved over it.
class UserSettingsStore : public SettingsStore
{
public:
    // Told once, without any value, when a settings file cannot be read; told again only after it read
    // cleanly in between.
    using ProblemReporter = std::function<void(const QString& message)>;

    // Whether the key's value is one the user typed (a field of the window), which may replace a file that
    // does not read as settings; the program's own values may not.
    using TypedByUser = std::function<bool(const QString& key)>;

    explicit UserSettingsStore(ProblemReporter reportProblem = {}, TypedByUser typedByUser = Settings::isTypedByUser);

    // What a new file must hold when it replaces an unreadable one, besides the value being saved: the texts
    // the window shows and what the monitor keeps in memory, as key and value.
    using CarryOver = std::function<QList<QPair<QString, QString>>()>;
    void setCarryOver(CarryOver carryOver) { m_carryOver = std::move(carryOver); }

    QString GetSetting(const QString& appName, const QString& section, const QString& key,
                       const QString& defaultValue) override;
    void SaveSetting(const QString& appName, const QString& section, const QString& key, const QString& value) override;

    static QString fileName(const QString& appName, const QString& section);

private:
    struct FileState
    {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t seconds;
        long nanoseconds;
        bool operator==(const FileState& other) const
        {
            return device == other.device && inode == other.inode && size == other.size && seconds == other.seconds &&
                   nanoseconds == other.nanoseconds;
        }
    };

    struct Version
    {
        FileState state;
        bool text;
        QHash<QString, QString> values; // "section/key" to the stored text
    };

    // The file as it is now, read again whenever its identity, size or time changed to the nanosecond.
    const Version& current(const QString& file);
    void keepUnreadableCopy(const QString& file, const QString& key);
    void noteReadable(const QString& file, bool readable);

    ProblemReporter m_reportProblem;
    TypedByUser m_typedByUser;
    QSet<QString> m_unreadable;
    QHash<QString, Version> m_versions;
    CarryOver m_carryOver;
    quint64 m_saves = 0; // names each save's draft, so that QSettings never mistakes one for another
};
