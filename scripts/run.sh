#!/usr/bin/env bash
# Sets up the machine, builds the server and the client, prepares the demo tables of the front
# end, and starts the server in the foreground with the bundled initialization file
# etc/dm_server.ini.json: standalone, port 27100 on 127.0.0.1 only, the front end on
# http://127.0.0.1:27180/, the store in var/repository, derived tables in var/tables, the log in
# var/log/dm_server_YYYYMMDD.log. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/setup-web.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_server dm_client dm_kcf
# The paths in the initialization file are relative to the checkout.
mkdir -p var/repository var/tables var/log
# The demo tables: 1,000,000 generated rows (made once, kept in var/demo) and data/demo/sales.csv.
bash scripts/make-demo-tables.sh 1000000 var/demo build/tools/dm_kcf/dm_kcf web/demo/tables.json
ini=etc/dm_server.ini.json
http_port="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).http_port)' "$ini")"
echo "run: dm_server on 127.0.0.1:27100, log in var/log/; stop it with Ctrl-C"
echo "run: open http://127.0.0.1:${http_port}/ in a browser"
exec ./build/dm_server -i "$ini"
