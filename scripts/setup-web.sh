#!/usr/bin/env bash
# Installs what the front end and its browser tests need: the charting library and the JS client
# into web/node_modules (served by dm_server from there), playwright-core into
# tests/web/node_modules, and Debian's chromium for the headless browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" ||
   ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends chromium nodejs npm
fi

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
echo "setup-web: web/node_modules, tests/web/node_modules and /usr/bin/chromium are ready"
