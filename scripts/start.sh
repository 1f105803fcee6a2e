#!/bin/sh
# Builds Tolvane and starts it. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: running on Qt's offscreen platform (the window is not shown, the program still works)."
    export QT_QPA_PLATFORM=offscreen
fi
exec build/dev/bin/gTolvane "$@"
