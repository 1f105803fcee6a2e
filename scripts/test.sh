#!/bin/sh
# Builds Tolvane and runs every test. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh test
sh scripts/build.sh
# Two slots for each core: see the end of tests/CMakeLists.txt.
ctest --preset dev --parallel "$(($(nproc) * 2))"
