#!/usr/bin/env bash
# Runs the browser tests of the front end against the dm_server binary named by DM_SERVER_BIN
# (default: build/dm_server). Screenshots go to tests/web/artifacts/.
#   DM_SERVER_BIN=build/dm_server bash tests/web/run.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export DM_SERVER_BIN="$(realpath "${DM_SERVER_BIN:-$root/build/dm_server}")"
if [ ! -x /usr/bin/chromium ] && [ -z "${CHROMIUM_BIN:-}" ]; then
  echo "tests/web: no /usr/bin/chromium; run scripts/setup-web.sh" >&2
  exit 77
fi
# Installs what is missing, and copies the JS client again when its sources changed.
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$root/web/node_modules/@observablehq/plot" ] ||
   ! diff -rq "$root/clients/js/src" "$root/web/node_modules/dm-client/src" >/dev/null 2>&1; then
  bash "$root/scripts/setup-web.sh"
fi
cd "$here"
exec node --test --test-reporter=tap --test-concurrency=1 web.test.mjs
