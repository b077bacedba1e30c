// Writes the files that dm_kcf_columnar_import_test imports, with DuckDB (the package that
// tools/dm_kcf/node installs), into the folder given: nothing binary is checked in.
//
//   node dm_kcf_columnar_fixtures.mjs FOLDER
//
// types.parquet and types.ndjson: three rows covering each type mapping, the second row all nulls
// (in JSON the times are ISO texts);
// nested.parquet: a list column beside an integer one; texts.parquet: a line break and a
// character that code page 932 lacks; empty.parquet: no rows.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/dm_kcf/node/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const folder = process.argv[2];
const c = await (await DuckDBInstance.create(':memory:')).connect();
await c.run(`SET TimeZone = 'UTC'`);
const rows = `SELECT * FROM (VALUES
  (7::INTEGER, 5::BIGINT, 5000000000::BIGINT, 2.25::DOUBLE, 1.5::FLOAT, 12.34::DECIMAL(10,2),
   true, 'alpha', DATE '2020-01-02', TIMESTAMP '2020-01-02 03:04:05.5',
   TIMESTAMPTZ '2020-01-02 03:04:05+02:00', 3::TINYINT, 2147483647::BIGINT),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (-2147483647::INTEGER, -9::BIGINT, -1::BIGINT, -0.5::DOUBLE, -2.0::FLOAT, -0.01::DECIMAL(10,2),
   false, 'beta', DATE '1969-12-31', TIMESTAMP '1970-01-01 00:00:00',
   TIMESTAMPTZ '1970-01-01 00:00:01+00:00', (-128)::TINYINT, (-2147483648)::BIGINT))
  t(i32, i64_small, i64_big, dbl, flt, dec, bool, txt, dt, ts, tstz, i8, i64_edge)`;
const q = (p) => `'${path.join(folder, p)}'`;
await c.run(`COPY (${rows}) TO ${q('types.parquet')} (FORMAT parquet)`);
// JSON has no time type: the times are ISO texts there, each column's of one form, and one
// column of texts of two forms stays texts.
await c.run(`COPY (SELECT * REPLACE (
    CASE WHEN i32 = 7 THEN '2020-01-02T03:04:05.500' WHEN i32 < 0 THEN '1970-01-01T00:00:00.000'
    END AS ts,
    CASE WHEN i32 = 7 THEN '2020-01-02T03:04:05+02:00' WHEN i32 < 0 THEN '1970-01-01T02:00:01+02:00'
    END AS tstz),
    CASE WHEN i32 = 7 THEN '2020-01-02' WHEN i32 < 0 THEN '2020-01-02T03:04' END AS two_forms
  FROM (${rows})) TO ${q('types.ndjson')} (FORMAT json)`);
await c.run(`COPY (SELECT 1 AS id, [1, 2] AS list) TO ${q('nested.parquet')} (FORMAT parquet)`);
await c.run(`COPY (SELECT 1::INTEGER AS n, 'x' AS s, 'it''s' AS "we""ird name" LIMIT 0)
  TO ${q('empty.parquet')} (FORMAT parquet)`);
await c.run(`COPY (SELECT * FROM (VALUES ('a' || chr(10) || 'b'), ('a b'), ('ü€'), ('日本'))
  t(s)) TO ${q('texts.parquet')} (FORMAT parquet)`);
