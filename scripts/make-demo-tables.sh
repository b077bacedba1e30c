#!/usr/bin/env bash
# Prepares the demo tables of the front end: a generated table of ROWS rows (deterministic) and
# the 300-row data/demo/sales.csv, both imported as column files into OUT_DIR, and the list the
# page offers (web/demo/tables.json, or TABLES_JSON).
#   scripts/make-demo-tables.sh [ROWS] [OUT_DIR] [DM_KCF] [TABLES_JSON]
# Defaults: 1000000 rows, var/demo, build/tools/dm_kcf/dm_kcf, web/demo/tables.json. A column file already
# made from the same row count and the same generator is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS="${1:-1000000}"
OUT_DIR="${2:-var/demo}"
DM_KCF="${3:-build/tools/dm_kcf/dm_kcf}"
TABLES_JSON="${4:-web/demo/tables.json}"

mkdir -p "$OUT_DIR" "$(dirname "$TABLES_JSON")"
OUT_DIR="$(cd "$OUT_DIR" && pwd)"
generator=web/tools/make-demo-table.mjs
big="$OUT_DIR/demo_${ROWS}.kcf"
stamp="$big.stamp"
want="$(sha256sum "$generator" | cut -c1-16) $ROWS"
if [ ! -f "$big" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "demo: generating $ROWS rows into $big"
  node "$generator" "$ROWS" "$OUT_DIR/demo_${ROWS}.csv"
  "$DM_KCF" import "$OUT_DIR/demo_${ROWS}.csv" "$big" >/dev/null 2>&1
  rm -f "$OUT_DIR/demo_${ROWS}.csv"
  echo "$want" >"$stamp"
fi
sales="$OUT_DIR/sales.kcf"
if [ ! -f "$sales" ] || [ data/demo/sales.csv -nt "$sales" ]; then
  "$DM_KCF" import data/demo/sales.csv "$sales" >/dev/null 2>&1
fi
node -e '
const [file, big, rows, sales] = process.argv.slice(1);
const tables = [
  {name: `Generated sales lines (${Number(rows).toLocaleString("en-US")} rows)`, path: big},
  {name: "Sales sample (300 rows, data/demo/sales.csv)", path: sales},
];
require("fs").writeFileSync(file, JSON.stringify({tables}, null, 2) + "\n");
' "$TABLES_JSON" "$big" "$ROWS" "$sales"
echo "demo: tables listed in $TABLES_JSON"
