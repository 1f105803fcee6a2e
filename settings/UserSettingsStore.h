#pragma once

#include "settings/SettingsStore.h"

#include <QSet>
#include <QString>

#include <functional>

// The store as an INI file per application name and section, in the user's configuration folder:
// $XDG_CONFIG_HOME/<appName>/<section>.conf, the values in the group [<section>].
// Every read sees the file as it is now; every save is on disk, owner-only (0600), when it returns.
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
    void noteReadable(const QString& file, bool readable);

    ProblemReporter m_reportProblem;
    QSet<QString> m_unreadable;
};
