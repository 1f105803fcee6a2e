#pragma once

// Whether a Wayland compositor or an X server named by WAYLAND_DISPLAY or DISPLAY answers a connection.
// Asked before the application is made: Qt aborts the program when its platform finds no display.
bool displayReachable();
