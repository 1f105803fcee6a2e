#!/bin/sh
# Builds Tolvane and runs every test. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh test
sh scripts/build.sh
ctest --preset dev --parallel "$(nproc)"
