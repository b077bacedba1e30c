#!/usr/bin/env bash
# Installs what the front end and its browser tests need: the charting library and the JS client
# into web/node_modules (served by dm_server from there), playwright-core into
# tests/web/node_modules, Debian's chromium for the headless browser tests, and (through
# scripts/setup-kcf-reader.sh) what dm_kcf import reads Parquet, Arrow IPC and JSON files with.
#
# Each missing piece is installed on its own: Chromium when Debian's package is missing, and
# Debian's nodejs or npm only when the `node` or `npm` command is missing. Asking apt for them
# together fails on a machine whose Node.js came from elsewhere (NodeSource's nodejs carries its
# own npm, which Debian's npm conflicts with).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_INSTALL_BY=setup-web
# shellcheck source=apt-install.sh
source scripts/apt-install.sh

if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" ||
   [ ! -x /usr/bin/chromium ]; then
  # A package that dpkg knows but whose files are not all there (an installation cut short) is
  # only put back by a reinstallation; for a missing package it is a plain one.
  apt_install chromium --reinstall
fi
if ! command -v node >/dev/null; then apt_install nodejs; fi
if ! command -v npm >/dev/null; then apt_install npm; fi

for dir in web tests/web; do
  if [ -f "$dir/package-lock.json" ]; then
    # A lock that no longer matches (the JS client's own package.json changed) is brought up to
    # date by npm install.
    (cd "$dir" && { npm ci --no-audit --no-fund --loglevel=error ||
                    npm install --no-audit --no-fund --loglevel=error; })
  else
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done
# What dm_kcf import reads Parquet, Arrow IPC and JSON files with (tools/dm_kcf/node).
bash scripts/setup-kcf-reader.sh
if [ ! -x /usr/bin/chromium ]; then
  echo "setup-web: /usr/bin/chromium is still missing after its installation" >&2
  exit 1
fi
echo "setup-web: web/node_modules, tests/web/node_modules and /usr/bin/chromium are ready"
