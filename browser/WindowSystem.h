#pragma once

#include <QGuiApplication>
#include <QString>

// False on Qt's offscreen and minimal platforms, where nobody sees the window and no window manager reads
// its hints.
inline bool hasWindowSystem()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
