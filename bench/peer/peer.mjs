// The engine benchmarks' workloads in DuckDB, in memory, over the same 10,000,000 rows.
//
//   node peer.mjs [csv] [text]  (csv default: the CSV beside the benchmark's cache file; it is
//                               written by "dm_filter_bench --write_csv=<path>" when missing;
//                               text: run only the workloads whose name contains it)
//
// Prints one line per workload and thread count: the best of a few runs, in milliseconds.
import { DuckDBInstance } from '@duckdb/node-api';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = new URL('.', import.meta.url).pathname;
const csv = process.argv[2] ?? join(tmpdir(), 'dm_bench_cache', 'engines_10m_v1.csv');
if (!existsSync(csv)) {
  const bench = resolve(here, '../../build/bench/dm_filter_bench');
  execFileSync(bench, [`--write_csv=${csv}`], { stdio: 'inherit' });
}

const instance = await DuckDBInstance.create(':memory:');
const db = await instance.connect();
let t0 = performance.now();
await db.run(`CREATE TABLE t AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'i': 'INTEGER', 'd': 'DOUBLE', 'c': 'VARCHAR'})`);
console.log(`load ${(performance.now() - t0).toFixed(0)} ms`);
const count = (await db.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
console.log(`rows ${count}`);

// sql: one query, or a list of queries that together give one workload's answers (timed as one).
async function best(sql, runs) {
  let min = Infinity;
  let result;
  for (let k = 0; k < runs; ++k) {
    const s = performance.now();
    for (const q of Array.isArray(sql) ? sql : [sql]) result = (await db.runAndReadAll(q)).getRows();
    min = Math.min(min, performance.now() - s);
  }
  return { ms: min, result };
}

// The engine table's category texts (dm_engine_bench_data.h: engine_text).
function texts(from, count) {
  const tails = ['xy', 'yz', 'zx'];
  const out = [];
  for (let id = from; id < from + count; ++id) {
    out.push(`'item-${String(id).padStart(3, '0')}-${tails[id % 3]}'`);
  }
  return out.join(', ');
}

// The six charts' counts (and sums) under the range `where` of d; `by` groups by d's bin too.
function brushQueries(where, by) {
  const group = 'GROUP BY ALL';
  const iRange = 'i BETWEEN -20000 AND 30000';
  const cIn = `c IN (${texts(0, 30)})`;
  const iBin = (bins) => `greatest(ceil((i + 50000) / (100000 / ${bins})) - 1, 0) AS b`;
  const dBin = `greatest(ceil((d + 50000) / (125000 / 24)) - 1, 0) AS b`;
  return [
    `SELECT ${by} ${iBin(24)}, count(*) FROM t WHERE ${where} AND ${cIn} ${group}`,
    `SELECT ${by} ${iBin(48)}, count(*), sum(d), sum(d * d) FROM t
       WHERE ${where} AND ${cIn} ${group}`,
    `SELECT ${by} ${dBin}, count(*) FROM t WHERE ${where} AND ${iRange} AND ${cIn} ${group}`,
    `SELECT ${by} c, count(*) FROM t WHERE ${where} AND ${iRange} AND c IN (${texts(0, 15)})
       ${group}`,
    `SELECT ${by} c, count(*), sum(i), sum(i * i) FROM t
       WHERE ${where} AND ${iRange} AND c IN (${texts(40, 15)}) ${group}`,
    `SELECT ${by} c, count(*) FROM t WHERE ${where} AND ${iRange} AND c IN (${texts(60, 15)})
       ${group}`,
  ].map((q) => `SELECT count(*) FROM (${q})`);
}

const workloads = [
  ['filter i > 0 (count)', 'SELECT count(*) FROM t WHERE i > 0', 3],
  // The brush step of dm_proxy_ops_bench: a range on i (its upper end above the data).
  ['filter 0 < i < 1000000000 (count)',
   'SELECT count(*) FROM t WHERE i > 0 AND i < 1000000000', 3],
  ["filter c = 'item-042-xy' (count)", "SELECT count(*) FROM t WHERE c = 'item-042-xy'", 3],
  ['filter regex on c (count)',
   "SELECT count(*) FROM t WHERE regexp_full_match(c, 'item-0[0-9]?[05]-.*')", 3],
  ['order by i limit 100', 'SELECT rowid FROM t ORDER BY i NULLS LAST LIMIT 100', 2],
  ['order by d limit 100', 'SELECT rowid FROM t ORDER BY d NULLS LAST LIMIT 100', 2],
  ['order by c limit 100', 'SELECT rowid FROM t ORDER BY c LIMIT 100', 2],
  ['order by c, i desc limit 100',
   'SELECT rowid FROM t ORDER BY c, i DESC NULLS LAST LIMIT 100', 2],
  ['full order by i (row id list)',
   'SELECT length(list(rowid ORDER BY i NULLS LAST)) FROM t', 2],
  ['full order by d (row id list)',
   'SELECT length(list(rowid ORDER BY d NULLS LAST)) FROM t', 2],
  ['full order by c (row id list)', 'SELECT length(list(rowid ORDER BY c)) FROM t', 2],
  ['full order by c, i desc (row id list)',
   'SELECT length(list(rowid ORDER BY c, i DESC NULLS LAST)) FROM t', 2],
  ['page of 100 at offset 5000000 by i',
   'SELECT rowid FROM t ORDER BY i NULLS LAST LIMIT 100 OFFSET 5000000', 2],
  // The end-to-end workloads of dm_proxy_ops_bench.
  // The count and the first page as the two cheapest queries that give them.
  ['filter i > 0, count and first 100 rows',
   ['SELECT count(*) FROM t WHERE i > 0 AND i < 1000000000',
    'SELECT i, d, c FROM t WHERE i > 0 AND i < 1000000000 LIMIT 100'], 3],
  ['order by d desc, first 100 rows',
   'SELECT i, d, c FROM t ORDER BY d DESC NULLS LAST LIMIT 100', 2],
  ['page of 100 at offset 5000000 by d desc',
   'SELECT i, d, c FROM t ORDER BY d DESC NULLS LAST LIMIT 100 OFFSET 5000000', 2],
  // The statistics of dm_stats_bench (each computation alone, no result table written).
  ['stats: sum, min, max of d', 'SELECT sum(d), min(d), max(d) FROM t', 3],
  ['stats: 20-bin histogram of d',
   `WITH r AS (SELECT min(d) AS lo, max(d) AS hi FROM t)
    SELECT count(*) FROM (SELECT greatest(ceil((d - lo) / ((hi - lo) / 20)), 1) AS b
      FROM t, r WHERE d IS NOT NULL GROUP BY b)`, 2],
  ['stats: 20-bin histogram of d where i > 0',
   `WITH r AS (SELECT min(d) AS lo, max(d) AS hi FROM t WHERE i > 0)
    SELECT count(*) FROM (SELECT greatest(ceil((d - lo) / ((hi - lo) / 20)), 1) AS b
      FROM t, r WHERE i > 0 AND d IS NOT NULL GROUP BY b)`, 2],
  ['stats: box plot of d (quartiles, whiskers, outliers)',
   `WITH q AS (SELECT quantile_disc(d, 0.25) AS q1, quantile_disc(d, 0.75) AS q3 FROM t)
    SELECT count(*) FILTER (WHERE d <= q1 - 1.5 * (q3 - q1) OR d >= q3 + 1.5 * (q3 - q1)),
      min(d) FILTER (WHERE d > q1 - 1.5 * (q3 - q1)), max(d) FILTER (WHERE d < q3 + 1.5 * (q3 - q1))
    FROM t, q`, 2],
  ['stats: summary of d by c',
   'SELECT count(*) FROM (SELECT c, count(*), sum(d), avg(d), var_pop(d) FROM t GROUP BY c)', 2],
  ['stats: hit test, rows nearest to d = 1234.5',
   `WITH m AS (SELECT min(abs(1234.5 - d)) AS e FROM t)
    SELECT length(list(rowid)) FROM t, m WHERE abs(1234.5 - d) = e`, 2],
  // The selection counts of dm_select_bench.
  ['select i in 10 values (count)',
   'SELECT count(*) FROM t WHERE i IN (-40000, -31234, -20000, -7, 0, 1, 999, 12345, 30000, 49999)',
   3],
  ['select -10000 <= i <= 10000 (count)',
   'SELECT count(*) FROM t WHERE i BETWEEN -10000 AND 10000', 3],
  ['select rows 2000000..2999999 (count)',
   'SELECT count(*) FROM t WHERE rowid BETWEEN 2000000 AND 2999999', 3],
  ['select -10000 <= i <= 10000 where d > 0 (count)',
   'SELECT count(*) FROM t WHERE d > 0 AND i BETWEEN -10000 AND 10000', 3],
  // The brush index of dm_brush_index_bench: a brush on d (1000 bins) against six charts, with
  // the brushes i in [-20000, 30000] and c among 30 texts. A step is the six charts' counts for
  // one range of d's bins (the cheapest queries that give them); the build is the same counts
  // for every bin of d at once.
  ['brush step: six charts for one range of d', brushQueries('d >= -37500 AND d < 12625', ''), 3],
  ['brush index: six charts by every bin of d',
   brushQueries('d >= -50000 AND d <= 75000', 'least(floor((d + 50000) / 125), 999) AS a,'), 2],
];

for (const threads of [1, 2]) {
  await db.run(`SET threads = ${threads}`);
  for (const [name, sql, runs] of workloads) {
    if (process.argv[3] && !name.includes(process.argv[3])) continue;
    const { ms, result } = await best(sql, runs);
    const shown = result.length === 1 && result[0].length === 1 ? ` -> ${result[0][0]}` : '';
    console.log(`threads=${threads}  ${name.padEnd(40)} ${ms.toFixed(1).padStart(9)} ms${shown}`);
  }
}
