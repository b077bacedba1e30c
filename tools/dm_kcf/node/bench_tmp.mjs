import { DuckDBInstance } from '@duckdb/node-api';
const c = await (await DuckDBInstance.create(':memory:')).connect();
const csv = '/tmp/dm_bench_cache/flights_3m_v1.csv', pq = '/tmp/dmb/flights-3m.parquet';
if (process.argv[2] === 'make') {
  await c.run(`COPY (SELECT * FROM read_csv('${csv}')) TO '${pq}' (FORMAT parquet)`);
  console.log((await c.runAndReadAll(`DESCRIBE SELECT * FROM '${pq}'`)).getRows());
} else {
  const t0 = performance.now();
  await c.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${pq}')`);
  console.log('duckdb create table ms', (performance.now() - t0).toFixed(0));
}
