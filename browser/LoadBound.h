#pragma once

#include <QtGlobal>

// How long a navigation may take before it is ended: 60 s, or TOLVANE_LOAD_TIMEOUT_MS for tests. The page
// host ends the load at this bound; the window ends the host when even that does not come.
inline int loadBoundMs()
{
    bool ok = false;
    const int configured = qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS", &ok);
    return ok && configured > 0 ? configured : 60000;
}
