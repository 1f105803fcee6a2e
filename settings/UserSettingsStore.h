#pragma once

#include "settings/SettingsStore.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <sys/types.h>

// The store as an INI file per application name and section, in the user's configuration folder:
// $XDG_CONFIG_HOME/<appName>/<section>.conf, the values in the group [<section>].
// Every read sees the file as it is now; every save is on disk, owner-only (0600), when it returns.
// A file that does not read as text is reported once, and only the user's own fields are saved over it.
class UserSettingsStore : public SettingsStore
{
public:
    // Told once, without any value, when a settings file cannot be read; told again only after it read
    // cleanly in between.
    using ProblemReporter = std::function<void(const QString& message)>;

    explicit UserSettingsStore(ProblemReporter reportProblem = {});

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

    bool isText(const QString& file);
    void keepUnreadableCopy(const QString& file, const QString& key);
    void noteReadable(const QString& file, bool readable);

    ProblemReporter m_reportProblem;
    QSet<QString> m_unreadable;
    QHash<QString, QPair<FileState, bool>> m_checked;
    quint64 m_saves = 0; // names each save's draft, so that QSettings never mistakes one for another
};
