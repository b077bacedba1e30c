#!/usr/bin/env bash
# Installs what dm_kcf import needs for Parquet, Arrow IPC and JSON inputs: Node.js and npm
# (Debian's nodejs or npm, each only when its command is missing, as scripts/setup-web.sh does)
# and the packages pinned by tools/dm_kcf/node/package-lock.json into
# tools/dm_kcf/node/node_modules: DuckDB's Node.js packages, whose shared library
# (@duckdb/node-bindings-linux-x64/libduckdb.so) dm_kcf loads to read Parquet and JSON files, and
# apache-arrow, with which tools/dm_kcf/node/dm_kcf_read.mjs reads Arrow IPC files. DuckDB's
# Parquet and JSON readers are built into its library: nothing is fetched when a file is
# imported.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_INSTALL_BY=setup-kcf-reader
# shellcheck source=apt-install.sh
source scripts/apt-install.sh
if ! command -v node >/dev/null; then apt_install nodejs; fi
if ! command -v npm >/dev/null; then apt_install npm; fi

dir=tools/dm_kcf/node
if [ -d "$dir/node_modules/@duckdb/node-api" ] && [ -d "$dir/node_modules/apache-arrow" ] &&
   [ -f "$dir/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so" ] &&
   [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
  echo "setup-kcf-reader: $dir/node_modules is ready"
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "setup-kcf-reader: $dir/node_modules is ready"
