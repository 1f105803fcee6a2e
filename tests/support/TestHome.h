#pragma once

#include <QTemporaryDir>

// Points the configuration, data, cache and runtime folders into home, so that no test touches the user's
// files or another test's.
void useTestHome(const QTemporaryDir& home);
