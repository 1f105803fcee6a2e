#!/bin/sh
# Installs the Debian packages that are missing for building (deps.sh build) or also for testing
# (deps.sh test). Says what it installs; does nothing when all are there.
set -eu

build="cmake make g++ pkg-config qt6-base-dev qt6-webengine-dev libgl-dev qt6-translations-l10n fonts-noto-cjk qt6-wayland"
test="xvfb xauth x11-apps x11-utils xdotool openbox imagemagick python3 iproute2 util-linux procps openssl\
    dpkg-dev desktop-file-utils appstream lintian weston xterm dbus-daemon fcitx5 fcitx5-mozc fcitx5-frontend-qt6"

case "${1:-build}" in
    build) wanted="$build" ;;
    test) wanted="$build $test" ;;
    *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=""
for package in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

echo "Installing missing Debian packages:$missing"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
