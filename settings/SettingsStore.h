#pragma once

#include <QString>

// The per-user store of texts, addressed by application name, section and key.
// GetSetting gives the default only for a key that was never saved, and throws RuntimeError when the store
// cannot be read; SaveSetting throws RuntimeError when the value could not be made durable.
class SettingsStore
{
public:
    virtual ~SettingsStore() = default;
    virtual QString GetSetting(const QString& appName, const QString& section, const QString& key,
                               const QString& defaultValue) = 0;
    virtual void SaveSetting(const QString& appName, const QString& section, const QString& key,
                             const QString& value) = 0;
};
