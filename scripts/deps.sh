#!/bin/sh
# Installs the Debian packages that are missing for building and running (deps.sh build), also for testing
# (deps.sh test), or for making the Debian package (deps.sh package: the Build-Depends of debian/control).
# Says what it installs; does nothing when all are there. "deps.sh --list build|test" only prints the list.
# Needs root or sudo to install; a user with neither is told what to ask for.
set -eu
cd "$(dirname "$0")/.."

build="cmake make g++ pkgconf qt6-base-dev qt6-declarative-dev qt6-webengine-dev libgl-dev libxcb1-dev\
    qt6-translations-l10n fonts-noto-cjk qt6-wayland"
test="xvfb xauth x11-apps x11-utils xdotool openbox imagemagick python3 iproute2 util-linux procps openssl\
    dpkg-dev debhelper man-db locales desktop-file-utils appstream lintian weston xterm dbus-daemon at-spi2-core\
    python3-pyatspi fcitx5 fcitx5-mozc fcitx5-frontend-qt6 xclip"

list=false
if [ "${1:-}" = "--list" ]; then
    list=true
    shift
fi
mode=${1:-build}
case "$mode" in
    build) wanted="$build" ;;
    test) wanted="$build $test" ;;
    package) wanted="" ;;
    *) echo "usage: $0 [--list] build|test, or $0 package" >&2; exit 2 ;;
esac
if $list; then
    # shellcheck disable=SC2086
    printf '%s\n' $wanted
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    as_root="none"
fi
export DEBIAN_FRONTEND=noninteractive

# Where nothing may be installed, the user learns what to ask an administrator for.
cannot_install() {
    echo "Tolvane needs Debian packages that are not installed, and they cannot be installed from here" >&2
    echo "(it takes root, or sudo). Install them as root, or ask your administrator to:" >&2
    echo "    $1" >&2
    exit 1
}

if [ "$mode" = package ]; then
    # The build dependencies as debian/control names them, with the build tools they assume.
    if command -v dpkg-checkbuilddeps >/dev/null 2>&1 && dpkg-checkbuilddeps 2>/dev/null; then
        exit 0
    fi
    [ "$as_root" = none ] && cannot_install "apt-get build-dep --no-install-recommends $PWD"
    echo "Installing the build dependencies of debian/control"
    if ! { $as_root apt-get update -q && $as_root apt-get build-dep -y -q --no-install-recommends "$PWD"; }; then
        cannot_install "apt-get build-dep --no-install-recommends $PWD"
    fi
    exit 0
fi

missing=""
for package in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

[ "$as_root" = none ] && cannot_install "apt-get install --no-install-recommends$missing"
echo "Installing missing Debian packages:$missing"
# shellcheck disable=SC2086
if ! { $as_root apt-get update -q && $as_root apt-get install -y -q --no-install-recommends $missing; }; then
    cannot_install "apt-get install --no-install-recommends$missing"
fi
