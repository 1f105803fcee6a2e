#pragma once

// Whether a Wayland compositor (where Qt's Wayland platform is installed) or an X server named by
// WAYLAND_DISPLAY or DISPLAY answers a connection.
// Asked before the application is made: Qt aborts the program when its platform finds no display. A server
// that has not accepted within connectMs (its queue full, a host that drops the connection) does not answer.
bool displayReachable(int connectMs = 2000);
