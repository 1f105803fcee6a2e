#pragma once

#include "address/HostAddressLookup.h"
#include "app/frmTolvane.h"
#include "support/Fakes.h"

// The window's services other than the settings store, as fakes: the lookup is the real one over fake
// sockets and message box, so a test sets the host's addresses in sockets.record.
struct WindowFakes
{
    FakeLog log;
    FakeClock clock;
    FakeSockets sockets;
    FakeMessageBox messageBox;
    HostAddressLookup lookup{sockets, messageBox};

    frmTolvane::Platform platform(SettingsStore& store, const QString& enginePath = QString())
    {
        return {store, log, clock, lookup, enginePath};
    }
};
