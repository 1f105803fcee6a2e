#pragma once

#include <QString>

class SettingsStore;

// Every value the program keeps between runs, with the default its readers pass.
namespace Settings {

enum class Key { URL, CheckTitle, CheckURL, IPAddress, UpTime };

struct KeyInfo
{
    Key key;
    const char* name;
    const char* defaultValue;
    bool typedByUser; // the text of one of the window's fields
};

// clang-format off
inline constexpr KeyInfo Table[] = {
    {Key::URL,        "URL",        "",        true},
    {Key::CheckTitle, "CheckTitle", "",        true},
    {Key::CheckURL,   "CheckURL",   "",        true},
    {Key::IPAddress,  "IPAddress",  "0.0.0.0", false},
    {Key::UpTime,     "UpTime",     "1/1",     false},
};
// clang-format on

// Stored under IPAddress to force an update at the next tick; no address text ever equals it.
inline constexpr char ForceUpdateMarker[] = "W";

QString keyName(Key key);
QString defaultValue(Key key);
bool isTypedByUser(const QString& keyName);

// The program's identity, set on the application object; the store's application name is the
// company name and its section the application title.
void applyProgramIdentity();
QString appName();
QString section();

// Reads and writes through the store with the program's application name, section and the key's default.
QString read(SettingsStore& store, Key key);
void write(SettingsStore& store, Key key, const QString& value);

} // namespace Settings
