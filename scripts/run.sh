#!/usr/bin/env bash
# Sets up the machine, builds the server and the client, and starts the server in the foreground
# with the bundled initialization file etc/dm_server.ini.json: standalone, port 27100 on
# 127.0.0.1 only, the store in var/repository, derived tables in var/tables, the log in
# var/log/dm_server_YYYYMMDD.log. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_server dm_client
# The paths in the initialization file are relative to the checkout.
mkdir -p var/repository var/tables var/log
echo "run: dm_server on 127.0.0.1:27100, log in var/log/; stop it with Ctrl-C"
exec ./build/dm_server -i etc/dm_server.ini.json
