#!/usr/bin/env bash
# Sets up the machine, builds the server and starts it in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_server
./build/dm_server -h
