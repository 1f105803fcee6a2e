#!/bin/sh
# Builds Tolvane and the benchmark's programs in release mode and prints the footprint table.
# Takes about ten minutes; not part of the test command.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
cmake --preset release -DTOLVANE_BENCH=ON >/dev/null
cmake --build --preset release --parallel "$(nproc)"
exec python3 bench/measure.py build/release/bin
