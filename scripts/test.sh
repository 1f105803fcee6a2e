#!/bin/sh
# Builds Tolvane and runs every test. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh test
cmake --preset dev >/dev/null
cmake --build --preset dev --parallel "$(nproc)"
ctest --preset dev --parallel "$(nproc)"
