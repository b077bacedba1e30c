#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
#   scripts/test.sh            release build in build/
#   DM_SANITIZE=ON scripts/test.sh   address + undefined-behaviour build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
SAN=${DM_SANITIZE:-OFF}
DIR=build
[ "$SAN" = "ON" ] && DIR=build-asan
cmake -S . -B "$DIR" -G Ninja -DDM_SANITIZE="$SAN" >/dev/null
cmake --build "$DIR" -j "$(nproc)"
ctest --test-dir "$DIR" --output-on-failure -j "$(nproc)"
