// Reads a Parquet file into an in-memory DuckDB table, as a user of DuckDB's Node.js API would:
// the DuckDB side of bench/run_import_comparison.sh, timed from outside as one whole process.
//
//   node read_parquet.mjs FILE.parquet
//
// Prints the table's row count.
import { DuckDBInstance } from '@duckdb/node-api';

const file = process.argv[2];
const c = await (await DuckDBInstance.create(':memory:')).connect();
await c.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${file.replaceAll("'", "''")}')`);
const rows = (await c.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
console.log(`${rows} rows`);
