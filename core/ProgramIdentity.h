#pragma once

#include <QString>

// Who the program is: its title names the settings' section, the system log's entries and the message
// box's caption; the company name names the settings' application (the folder of the settings file).
namespace Identity {

inline constexpr char ApplicationTitle[] = "Tolvane";
inline constexpr char CompanyName[] = "Kelpmoor";
inline constexpr char ExecutableName[] = "gTolvane";
inline constexpr char DesktopId[] = "com.kelpmoor.Tolvane";

inline QString applicationTitle()
{
    return QString::fromLatin1(ApplicationTitle);
}

inline QString companyName()
{
    return QString::fromLatin1(CompanyName);
}

// Sets the title, company and version on the application object, where Qt's own paths take them from.
void apply();

} // namespace Identity
