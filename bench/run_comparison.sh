#!/usr/bin/env bash
# Runs the filter, sort, proxy-operation, selection, statistics and brush-index benchmarks and the
# DuckDB peer (bench/peer) one after the other on this machine, then prints every figure with its
# ratio to the raw scan measured in the same program and to DuckDB's time for the same workload.
#
#   bench/run_comparison.sh [results folder]     (default: build/bench-results)
#
# Needs node and npm for the peer (its package is installed into bench/peer on first use). The
# generated 10,000,000-row column file and its CSV are cached under ${TMPDIR:-/tmp}/dm_bench_cache.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench-results}
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target dm_filter_bench dm_sort_bench dm_proxy_ops_bench dm_select_bench dm_stats_bench \
  dm_brush_index_bench dm_server
csv=${TMPDIR:-/tmp}/dm_bench_cache/engines_10m_v1.csv
mkdir -p "$(dirname "$csv")"
[ -f "$csv" ] || build/bench/dm_filter_bench --write_csv="$csv"
for b in dm_filter_bench dm_sort_bench dm_proxy_ops_bench dm_select_bench dm_stats_bench \
  dm_brush_index_bench; do
  echo "== $b"
  build/bench/$b --benchmark_out="$out/$b.json" --benchmark_out_format=json
done
echo "== DuckDB"
if [ ! -d bench/peer/node_modules ]; then
  (cd bench/peer && npm install --no-audit --no-fund --silent)
fi
node bench/peer/peer.mjs "$csv" | tee "$out/peer.txt"
echo "== comparison"
python3 bench/compare.py "$out"
