#pragma once

#include <QString>

// What the update monitor needs of the main window: the fields' current texts and its height.
class MonitorWindow
{
public:
    virtual ~MonitorWindow() = default;

    virtual QString updateUrlText() const = 0;  // txtURL
    virtual QString checkTitleText() const = 0; // txtCheckTitle
    virtual QString checkUrlText() const = 0;   // txtCheckURL
    // The window's outer height, frame included; its resize handler runs before this returns.
    virtual void setOuterHeightTwips(int twips) = 0;
};
