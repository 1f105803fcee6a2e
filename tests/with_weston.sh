#!/bin/sh
# Runs a test program on a Wayland compositor of its own (weston's headless backend), with Qt's wayland
# platform, and stops the compositor after.
#   with_weston.sh <program> [arguments...]
set -u
. "$(dirname "$0")/support/skip.sh"
if ! command -v weston >/dev/null 2>&1; then
    skip_test "weston is not installed (scripts/deps.sh test installs it)"
fi
work=$(mktemp -d)
chmod 700 "$work"
XDG_RUNTIME_DIR="$work" weston --backend=headless-backend.so --socket=wayland-test --width=1024 --height=768 \
    >"$work/weston.log" 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null; wait "$compositor" 2>/dev/null; rm -rf "$work"' EXIT
i=0
while [ ! -S "$work/wayland-test" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -S "$work/wayland-test" ]; then
    tail -5 "$work/weston.log"
    skip_test "weston did not start (its last words above)"
fi
# An absolute WAYLAND_DISPLAY, since the tests point XDG_RUNTIME_DIR at folders of their own.
WAYLAND_DISPLAY="$work/wayland-test" QT_QPA_PLATFORM=wayland "$@"
