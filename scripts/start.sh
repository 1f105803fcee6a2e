#!/bin/sh
# Builds Tolvane and starts it. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh build
cmake --preset dev >/dev/null
cmake --build --preset dev --parallel "$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: running on Qt's offscreen platform (the window is not shown, the program still works)."
    export QT_QPA_PLATFORM=offscreen
fi
exec build/dev/bin/gTolvane "$@"
