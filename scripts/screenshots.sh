#!/bin/sh
# Takes the README's screenshots: the window under Xvfb, compact at start and tall after its first update.
#   scripts/screenshots.sh [build dir]   (default build/dev; needs xvfb, imagemagick, python3)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
work=$(mktemp -d)
display=:97
cleanup() {
    [ -n "${program:-}" ] && kill "$program" 2>/dev/null || true
    [ -n "${server:-}" ] && kill "$server" 2>/dev/null || true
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
DISPLAY=$display XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_RUNTIME_DIR="$work/runtime" "$build/bin/gTolvane" >/dev/null 2>&1 &
program=$!
sleep 4
DISPLAY=$display import -window root -crop 406x60+0+0 docs/tolvane-compact.png
sleep 34 # the first tick comes 30 seconds after the start
DISPLAY=$display import -window root -crop 406x280+0+0 docs/tolvane-tall.png
echo "docs/tolvane-compact.png docs/tolvane-tall.png"
