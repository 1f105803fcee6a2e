#pragma once

#include <QString>

class SettingsStore;

// Every value the program keeps between runs, with the default its readers pass.
namespace Settings {

enum class Key { URL, CheckTitle, CheckURL, IPAddress, UpTime, AddressURL, Retries, Confirmed, UpTimeSeen };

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
    // Where the address the Internet sees is asked for; empty: the host's own address is registered.
    {Key::AddressURL, "AddressURL", "",        true},
    // The retries made since the update that began the wait for a confirmation: written with every update.
    {Key::Retries,    "Retries",    "",        false},
    // When the last confirmation came, as UpTime is written; empty before the first.
    {Key::Confirmed,  "Confirmed",  "",        false},
    // An UpTime later than the clock counts from when it was first seen so: that moment and the UpTime it
    // belongs to, "<first seen> (<UpTime>)", so that a restart does not put the schedule off again.
    {Key::UpTimeSeen, "UpTimeSeen", "",        false},
};
// clang-format on

// Stored under IPAddress to force an update at the next tick; no address text ever equals it.
inline constexpr char ForceUpdateMarker[] = "W";

QString keyName(Key key);
QString defaultValue(Key key);
bool isTypedByUser(const QString& keyName);

// Reads and writes through the store under the program's company name (the store's application name) and
// title (its section), with the key's default.
QString read(SettingsStore& store, Key key);
void write(SettingsStore& store, Key key, const QString& value);

} // namespace Settings
