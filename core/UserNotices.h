#pragma once

#include <QString>

// Tells the user, not only the log, of a problem that lasts: once when it begins and once when it is over,
// never on every tick. Where the desktop offers no way to tell, nothing happens and nothing fails.
class UserNotices
{
public:
    enum class Episode {
        Unconfirmed,         // an update is still unconfirmed after its retries
        AddressMissing,      // the machine's address cannot be found
        SettingsUnkept,      // the settings cannot be kept
        LoginWhileMinimised, // a server asks for a login while the window is minimised
    };

    virtual ~UserNotices() = default;
    // Shown once until end() of the same episode; detail is Japanese text with no address or secret in it.
    virtual void begin(Episode episode, const QString& detail) = 0;
    // Shown only when the episode had begun.
    virtual void end(Episode episode) = 0;
};
