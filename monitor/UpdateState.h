#pragma once

#include <QtGlobal>

// The update monitor's state, held by the main window and not kept between runs.
enum UpdateStateValue : qint32 {
    StateIdle = 0,     // no registration pending
    StateUpdating = 1, // the update page has been requested
    StateChecking = 2, // the update page has loaded; awaiting a check page with the expected title
};
