#!/usr/bin/env bash
# Times one brushing interaction of the browser front end on vega-datasets' flights-3m table
# (3,000,000 real US flights) through a real dm_server (bench/dm_brush_bench.cpp) and the same
# queries in DuckDB on the same rows (bench/peer/brush.mjs), checks that the answers are equal
# and prints server ms, DuckDB ms and their ratio per piece and for the whole interaction.
#
#   bench/run_brush_comparison.sh [results folder]     (default: build/bench-results)
#
# Needs node and npm: bench/peer's packages (DuckDB and vega-datasets, which ships the parquet
# file) are installed on first use. The table's CSV (bench/peer/flights.mjs) and its column file
# (dm_kcf import) are cached under ${TMPDIR:-/tmp}/dm_bench_cache.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench-results}
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_brush_bench dm_server dm_kcf
if [ ! -d bench/peer/node_modules/vega-datasets ] || [ ! -d bench/peer/node_modules/@duckdb ]; then
  (cd bench/peer && npm install --no-audit --no-fund --silent)
fi
cache=${TMPDIR:-/tmp}/dm_bench_cache
csv=$cache/flights_3m_v1.csv
kcf=$cache/flights_3m_v1.kcf
mkdir -p "$cache"
node bench/peer/flights.mjs "$csv"
if [ ! -f "$kcf" ]; then
  build/tools/dm_kcf/dm_kcf import -q "$csv" "$kcf.partial"
  mv "$kcf.partial" "$kcf"
fi
echo "== dm_brush_bench"
DM_BRUSH_TABLE=$kcf DM_BRUSH_ANSWERS=$out/brush_answers.jsonl build/bench/dm_brush_bench \
  --benchmark_out="$out/dm_brush_bench.json" --benchmark_out_format=json
echo "== DuckDB and the comparison"
node bench/peer/brush.mjs "$csv" "$out/brush_answers.jsonl" "$out/dm_brush_bench.json" |
  tee "$out/brush_comparison.txt"
