#!/bin/sh
# Builds Tolvane and the benchmark's programs in release mode and measures. Not part of the test command.
#   bench/run.sh                     each figure against a bare in-process QWebEngineView in the same run,
#                                    three runs each (about 20 minutes)
#   bench/run.sh tick latency ...    only those rows: tick, animation, scaled, latency, memory
#   bench/run.sh --runs 5 ...        more runs of each row
#   bench/run.sh footprint           the footprint table against the floors (about ten minutes)
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
# The benchmark's own: perf for the CPU time of a whole process tree, the X extensions xwatch uses.
missing=""
for package in linux-perf libxdamage-dev libxtst-dev; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing missing Debian packages:$missing"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi
cmake --preset release -DTOLVANE_BENCH=ON >/dev/null
cmake --build --preset release --parallel "$(nproc)" >&2
if [ "${1:-}" = footprint ]; then
    exec python3 bench/measure.py build/release/bin
fi
exec python3 bench/ratios.py build/release/bin "$@"
