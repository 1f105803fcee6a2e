#!/bin/sh
# Builds Tolvane into build/dev without starting it. Installs the Debian packages it needs first.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh build
cmake --preset dev >/dev/null
cmake --build --preset dev --parallel "$(nproc)"
