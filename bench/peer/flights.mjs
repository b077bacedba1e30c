// Writes vega-datasets' flights-3m.parquet (3,000,000 US flights of 2001, a real public table) as
// CSV for dm_kcf, for the brushing benchmark (bench/run_brush_comparison.sh).
//
//   node flights.mjs [csv]    (default: ${TMPDIR:-/tmp}/dm_bench_cache/flights_3m_v1.csv;
//                              an existing file is kept)
//
// The columns: date as epoch seconds (an integer: the importer has no time type, and 2001 fits
// 32 bits), delay (minutes) and distance (miles) as integers, origin and destination (airport
// codes) as texts. The rows keep the file's order.
import { DuckDBInstance } from '@duckdb/node-api';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const csv = process.argv[2] ?? join(tmpdir(), 'dm_bench_cache', 'flights_3m_v1.csv');
if (existsSync(csv)) {
  console.log(`kept ${csv}`);
  process.exit(0);
}
const here = new URL('.', import.meta.url).pathname;
const parquet = join(here, 'node_modules', 'vega-datasets', 'data', 'flights-3m.parquet');
mkdirSync(dirname(csv), { recursive: true });
const db = await (await DuckDBInstance.create(':memory:')).connect();
const partial = `${csv}.partial`;
await db.run(`COPY (SELECT CAST(epoch(date) AS INTEGER) AS date, delay, distance, origin, destination
  FROM read_parquet('${parquet}')) TO '${partial}' (HEADER, DELIMITER ',')`);
renameSync(partial, csv);
const n = (await db.runAndReadAll(`SELECT count(*) FROM read_csv('${csv}')`)).getRows()[0][0];
console.log(`wrote ${csv}: ${n} rows`);
