#pragma once

#include <QList>

// The web engine's renderer processes of this process: engine processes below it whose parent is an engine
// process too (the zygote forks them).
QList<qint64> rendererProcesses();
