#!/bin/sh
# Takes the README's screenshots: the window under Xvfb and openbox, compact at start and tall after its
# first update.
#   scripts/screenshots.sh [build dir]   (default build/dev; needs xvfb, openbox, xdotool, x11-utils,
#                                         imagemagick, python3)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
work=$(mktemp -d)
display=:97
cleanup() {
    [ -n "${program:-}" ] && kill "$program" 2>/dev/null || true
    [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
    [ -n "${manager:-}" ] && kill "$manager" 2>/dev/null || true
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/config/Kelpmoor" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/site/update.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>更新しました</title></head>
<body style="font-family: sans-serif"><h3>ダイナミックDNS</h3><p>good 203.0.113.5</p></body></html>
HTML
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server=$!
cat >"$work/config/Kelpmoor/Tolvane.conf" <<CONF
[Tolvane]
URL=http://127.0.0.1:$port/update.html
CheckTitle=更新しました
CheckURL=http://127.0.0.1:$port/update.html
CONF

Xvfb "$display" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
manager=$!
# A window mapped while the manager is still starting may never get its frame.
until DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.1; done
DISPLAY=$display XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_RUNTIME_DIR="$work/runtime" "$build/bin/gTolvane" >/dev/null 2>&1 &
program=$!
# The window with the manager's frame around it.
shot() {
    window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Tolvane クイックアップデート$' | head -n 1)
    extents=$(DISPLAY=$display xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    geometry=$(DISPLAY=$display xwininfo -id "$window" | awk -v e="$extents" '
        /Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
        END {split(e, f, " "); print w+f[1]+f[2] "x" h+f[3]+f[4] "+" x-f[1] "+" y-f[3]}')
    DISPLAY=$display import -window root -crop "$geometry" "$1"
}
sleep 4
shot docs/tolvane-compact.png
sleep 34 # the first tick comes 30 seconds after the start
shot docs/tolvane-tall.png
echo "docs/tolvane-compact.png docs/tolvane-tall.png"
