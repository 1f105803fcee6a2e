#!/bin/sh
# Runs a test program on an X server of its own (Xvfb), with Qt's xcb platform, and stops the server after.
#   with_xvfb.sh <program> [arguments...]
set -u
. "$(dirname "$0")/support/skip.sh"
if ! command -v Xvfb >/dev/null 2>&1; then
    skip_test "Xvfb is not installed (scripts/deps.sh test installs it)"
fi
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
i=0
while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start"
    exit 1
fi
DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb "$@"
