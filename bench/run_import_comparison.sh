#!/usr/bin/env bash
# Times dm_kcf import of vega-datasets' flights-3m.parquet (3,000,000 rows, 5 columns) against
# DuckDB's own read of the same file into a table, each as a user runs it: `dm_kcf import -q
# FILE.parquet OUT.kcf`, and a fresh Node.js process that opens DuckDB in memory and runs CREATE
# TABLE t AS SELECT * FROM read_parquet(...) (bench/peer/read_parquet.mjs). The runs alternate, N
# of each (default 9, at least 7), in the same run of this script; it prints each side's median
# wall time and median peak resident memory (/usr/bin/time -f %M), and the ratio of the medians.
#
#   bench/run_import_comparison.sh [N]
#
# Needs node and npm (bench/peer's packages, DuckDB and vega-datasets, which ships the file, are
# installed on first use) and tools/dm_kcf/node's (bash scripts/setup-kcf-reader.sh). The column
# file goes to a temporary folder, removed at the end. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-9}
if [ "$n" -lt 7 ]; then
  echo "run_import_comparison: N must be at least 7" >&2
  exit 2
fi
export LC_ALL=C
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_kcf >/dev/null
bash scripts/setup-kcf-reader.sh >/dev/null
if [ ! -d bench/peer/node_modules/vega-datasets ] || [ ! -d bench/peer/node_modules/@duckdb ]; then
  (cd bench/peer && npm ci --no-audit --no-fund --silent)
fi
parquet=$PWD/bench/peer/node_modules/vega-datasets/data/flights-3m.parquet
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the command given, appending "<seconds> <peak KB>" to the file $1.
timed() {
  local log=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$work/rss")" >>"$log"
}

for ((i = 0; i < n; i++)); do
  timed "$work/ours" build/tools/dm_kcf/dm_kcf import -q "$parquet" "$work/flights.kcf"
  grep -q "^wrote .*: 3000000 rows, 5 columns" "$work/out"
  timed "$work/duckdb" node bench/peer/read_parquet.mjs "$parquet"
  grep -q "^3000000 rows" "$work/out"
done

# The median of column $2 of file $1.
median() { cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ours_us=$(median "$work/ours" 1)
duck_us=$(median "$work/duckdb" 1)
ours_kb=$(median "$work/ours" 2)
duck_kb=$(median "$work/duckdb" 2)
echo "flights-3m.parquet, $n runs each (median wall time, median peak resident memory)"
awk -v o="$ours_us" -v d="$duck_us" -v om="$ours_kb" -v dm="$duck_kb" 'BEGIN {
  printf "dm_kcf import -q          %7.3f s  %7.1f MB\n", o / 1e6, om / 1024
  printf "DuckDB CREATE TABLE AS    %7.3f s  %7.1f MB\n", d / 1e6, dm / 1024
  printf "ratio (dm_kcf / DuckDB)   %7.2f    %7.2f\n", o / d, om / dm
}'
