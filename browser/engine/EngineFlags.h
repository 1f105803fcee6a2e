#pragma once

#include <QByteArray>

// The user's engine flags (QTWEBENGINE_CHROMIUM_FLAGS) with the features the program needs of the engine
// added to the features they enable. A feature the flags name already, to turn it off for one, is left as it is.
QByteArray withEngineFeatures(QByteArray flags);
