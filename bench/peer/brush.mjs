// The brushing interaction of dm_brush_bench in DuckDB (in memory, 2 threads) over the same
// flights rows, each piece as the cheapest query that gives the same answer, on the same brushes;
// checks that the answers are equal to the server's and prints both times and their ratio.
//
//   node brush.mjs CSV ANSWERS [BENCH_JSON]
//
// CSV: the table as bench/peer/flights.mjs writes it. ANSWERS: the lines dm_brush_bench writes
// to DM_BRUSH_ANSWERS (the histogram's edges, then per step its piece, brush and answers).
// BENCH_JSON: dm_brush_bench's --benchmark_out (json), for the server's times; without it only
// DuckDB's are printed. Each piece's untimed first step is run untimed here too; the time of a
// piece is the mean over the same timed steps.
import { DuckDBInstance } from '@duckdb/node-api';
import { readFileSync } from 'node:fs';

const [csv, answersPath, benchPath] = process.argv.slice(2);
if (!csv || !answersPath) {
  console.error('usage: node brush.mjs CSV ANSWERS [BENCH_JSON]');
  process.exit(2);
}
const lines = readFileSync(answersPath, 'utf8').split('\n').filter(Boolean).map(JSON.parse);
const { edges, min: lo, max: hi } = lines.find((l) => l.piece === 'edges');

const instance = await DuckDBInstance.create(':memory:');
const db = await instance.connect();
await db.run('SET threads = 2');
let t0 = performance.now();
await db.run(`CREATE TABLE t AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'date': 'INTEGER', 'delay': 'INTEGER', 'distance': 'INTEGER',
             'origin': 'VARCHAR', 'destination': 'VARCHAR'})`);
console.log(`DuckDB load ${(performance.now() - t0).toFixed(0)} ms, ` +
  `${(await db.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0]} rows`);

// The histogram's edges are those the front end makes: lo + width * i, the last the maximum; a
// value's bin is the first edge not below it, and the smallest value falls in the first bin.
const width = (hi - lo) / edges.length;
edges.forEach((e, i) => {
  if (e !== (i + 1 < edges.length ? lo + width * (i + 1) : hi)) {
    throw new Error(`edge ${i} is not lo + width * ${i + 1}`);
  }
});

// delay and distance are integers: a brush of reals keeps the integers from ceil(lo) to
// floor(hi), compared as integers.
const within = (column, a, b) => `${column} BETWEEN ${Math.ceil(a)} AND ${Math.floor(b)}`;
const both = (b) => `${within('delay', b.delay_lo, b.delay_hi)} AND ` +
  within('distance', b.distance_lo, b.distance_hi);
const delayOnly = (b) => within('delay', b.delay_lo, b.delay_hi);

const queries = {
  count: (b) => `SELECT count(*) FROM t WHERE ${both(b)}`,
  histogram: (b) => `SELECT greatest(ceil((distance - ${lo}) / ${width}::DOUBLE), 1)::INTEGER AS bin,
      count(*) FROM t WHERE ${delayOnly(b)} GROUP BY bin`,
  summary: (b) => `SELECT origin, count(*), sum(delay), avg(delay), var_pop(delay) FROM t
      WHERE ${both(b)} GROUP BY origin`,
  page: (b) => `SELECT * FROM t WHERE ${both(b)} LIMIT 100`,
};
const pieces = {
  interaction: ['histogram', 'summary', 'count', 'page'],
  filter_count: ['count'],
  histogram: ['histogram'],
  summary: ['summary'],
  first_page: ['page'],
};

const num = (v) => (typeof v === 'bigint' ? Number(v) : v);
const close = (a, b) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a), Math.abs(b));

// The differences between DuckDB's rows and the server's answer of one kind, as texts.
function differences(kind, rows, ours) {
  const out = [];
  if (kind === 'count') {
    if (num(rows[0][0]) !== ours) out.push(`count ${num(rows[0][0])} != ${ours}`);
  } else if (kind === 'histogram') {
    const counts = new Array(edges.length).fill(0);
    for (const [bin, n] of rows) counts[bin - 1] = num(n);
    counts.forEach((n, i) => {
      if (n !== ours.count[i]) out.push(`bin ${i}: ${n} != ${ours.count[i]}`);
    });
  } else if (kind === 'summary') {
    const byKey = new Map(rows.map((r) => [r[0], r.slice(1).map(num)]));
    if (byKey.size !== ours.origin.length) out.push(`${byKey.size} groups != ${ours.origin.length}`);
    ours.origin.forEach((key, i) => {
      const d = byKey.get(key);
      if (!d) return out.push(`no group ${key}`);
      if (d[0] !== ours.count[i]) out.push(`${key} count ${d[0]} != ${ours.count[i]}`);
      if (d[1] !== ours.sum[i]) out.push(`${key} sum ${d[1]} != ${ours.sum[i]}`);
      if (!close(d[2], ours.average[i])) out.push(`${key} average ${d[2]} != ${ours.average[i]}`);
      if (!close(d[3], ours.variance[i])) out.push(`${key} variance ${d[3]} != ${ours.variance[i]}`);
    });
  } else if (kind === 'page') {
    const names = ['date', 'delay', 'distance', 'origin', 'destination'];
    if (rows.length !== ours.date.length) out.push(`${rows.length} rows != ${ours.date.length}`);
    rows.forEach((r, i) => names.forEach((name, c) => {
      if (num(r[c]) !== ours[name][i]) out.push(`row ${i} ${name} ${num(r[c])} != ${ours[name][i]}`);
    }));
  }
  return out;
}

const duck = {};
for (const [piece, kinds] of Object.entries(pieces)) {
  let total = 0;
  let timed = 0;
  let unequal = 0;
  for (const line of lines.filter((l) => l.piece === piece)) {
    const results = [];
    const s = performance.now();
    for (const kind of kinds) results.push((await db.runAndReadAll(queries[kind](line))).getRows());
    const ms = performance.now() - s;
    if (!line.warm) {
      total += ms;
      ++timed;
    }
    kinds.forEach((kind, k) => {
      const diff = differences(kind, results[k], line[kind]);
      if (diff.length) {
        ++unequal;
        console.log(`answers differ: ${piece} step ${line.step} ${kind}: ${diff.slice(0, 5).join('; ')}`);
      }
    });
  }
  duck[piece] = { ms: timed ? total / timed : NaN, equal: unequal === 0, steps: timed };
}

const ours = {};
if (benchPath) {
  for (const b of JSON.parse(readFileSync(benchPath, 'utf8')).benchmarks) {
    const m = b.name.match(/^BM_(\w+?)\//);
    if (m && b.time_unit === 'ms') ours[m[1]] = { ms: b.real_time, counters: b };
  }
}
console.log(`\n${'piece'.padEnd(14)} ${'ours ms'.padStart(9)} ${'DuckDB ms'.padStart(10)} ` +
  `${'ratio'.padStart(7)}  answers equal`);
for (const [piece, d] of Object.entries(duck)) {
  const o = ours[piece]?.ms;
  const ratio = o !== undefined ? (o / d.ms).toFixed(2) : '-';
  console.log(`${piece.padEnd(14)} ${(o !== undefined ? o.toFixed(1) : '-').padStart(9)} ` +
    `${d.ms.toFixed(1).padStart(10)} ${ratio.padStart(7)}  ${d.equal ? 'yes' : 'NO'} (${d.steps} steps)`);
}
const c = ours.interaction?.counters;
if (c) {
  console.log('\nours within the interaction, ms per request: ' +
    ['filter_focus', 'filter_chart', 'histogram', 'summary', 'count', 'page']
      .map((k) => `${k} ${Number(c[`${k}_ms`]).toFixed(1)}`).join(', '));
}
