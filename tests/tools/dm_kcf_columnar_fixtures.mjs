// Writes the files that dm_kcf_columnar_import_test imports, with DuckDB (the package that
// tools/dm_kcf/node installs), into the folder given: nothing binary is checked in.
//
//   node dm_kcf_columnar_fixtures.mjs FOLDER
//
// types.parquet and types.ndjson: three rows covering each type mapping, the second row all nulls
// (in JSON the times are ISO texts);
// nested.parquet: a list column beside an integer one; texts.parquet: a line break and a
// character that code page 932 lacks; empty.parquet: no rows; quo'te "d".parquet and
// quo'te "d".ndjson: a name and column names with both kinds of quote.
// types.arrow (file form) and types.ipc (stream form): types.parquet's values read back through
// DuckDB and written with apache-arrow, each column with the Arrow type DuckDB gives it, and txt
// a second time dictionary-encoded (txt_dict); units.arrow: times of every unit, with and
// without a zone, 64-bit dates, unsigned and half-precision numbers, large texts, each with a
// null; nested_list.arrow, nested_pair.arrow, nested_dict.arrow: a list, a struct and a map
// column beside an integer one; empty.arrow: no rows.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { writeFileSync } from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/dm_kcf/node/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const arrow = require('apache-arrow');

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
const q = (p) => `'${path.join(folder, p).replaceAll("'", "''")}'`;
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
for (const [format, ext] of [['parquet', 'parquet'], ['json', 'ndjson']]) {
  await c.run(`COPY (SELECT * FROM (VALUES (1::INTEGER, 'x'), (-2, 'y''s')) t("it's", "say ""hi"""))
    TO ${q(`quo'te "d".${ext}`)} (FORMAT ${format})`);
}
await c.run(`COPY (SELECT * FROM (VALUES ('a' || chr(10) || 'b'), ('a b'), ('ü€'), ('日本'))
  t(s)) TO ${q('texts.parquet')} (FORMAT parquet)`);

// The Arrow files. A column is made from its values (null for a null) and its Arrow type.
const { makeData, makeVector, vectorFromArray, tableToIPC, Table } = arrow;
const bitmap = (values) => {
  const bits = new Uint8Array(Math.ceil(values.length / 8));
  values.forEach((v, i) => { if (v !== null) bits[i >> 3] |= 1 << (i & 7); });
  return bits;
};
const nullCount = (values) => values.filter((v) => v === null).length;
// Fixed-width cells straight from a typed array of the type's kind.
const fixed = (type, values, ArrayType, zero = 0) => makeVector(makeData({
  type, length: values.length, nullCount: nullCount(values), nullBitmap: bitmap(values),
  data: ArrayType.from(values, (v) => v ?? zero) }));
// Decimals: the unscaled values as 128-bit little-endian words.
const decimal = (scale, precision, unscaled) => {
  const words = new Uint32Array(unscaled.length * 4);
  unscaled.forEach((v, i) => {
    let x = BigInt.asUintN(128, BigInt(v ?? 0));
    for (let w = 0; w < 4; ++w, x >>= 32n) words[i * 4 + w] = Number(x & 0xffffffffn);
  });
  return makeVector(makeData({ type: new arrow.Decimal(scale, precision, 128),
    length: unscaled.length, nullCount: nullCount(unscaled), nullBitmap: bitmap(unscaled),
    data: words }));
};
const write = (name, columns, form = 'file') => {
  writeFileSync(path.join(folder, name), tableToIPC(new Table(columns), form));
};

const back = (await c.runAndReadAll(`SELECT i32, i64_small, i64_big, dbl, flt,
    CAST(dec * 100 AS BIGINT) AS dec, bool, txt, CAST(dt - DATE '1970-01-01' AS INTEGER) AS dt,
    epoch_us(ts) AS ts, epoch_us(tstz) AS tstz, i8, i64_edge
  FROM read_parquet(${q('types.parquet')})`)).getColumnsObjectJS();
const typesColumns = {
  i32: vectorFromArray(back.i32, new arrow.Int32()),
  i64_small: vectorFromArray(back.i64_small, new arrow.Int64()),
  i64_big: vectorFromArray(back.i64_big, new arrow.Int64()),
  dbl: vectorFromArray(back.dbl, new arrow.Float64()),
  flt: vectorFromArray(back.flt, new arrow.Float32()),
  dec: decimal(2, 10, back.dec),
  bool: vectorFromArray(back.bool, new arrow.Bool()),
  txt: vectorFromArray(back.txt, new arrow.Utf8()),
  dt: fixed(new arrow.DateDay(), back.dt, Int32Array),
  ts: fixed(new arrow.TimestampMicrosecond(), back.ts, BigInt64Array, 0n),
  tstz: fixed(new arrow.TimestampMicrosecond('UTC'), back.tstz, BigInt64Array, 0n),
  i8: vectorFromArray(back.i8, new arrow.Int8()),
  i64_edge: vectorFromArray(back.i64_edge, new arrow.Int64()),
  txt_dict: vectorFromArray(back.txt, new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32())),
};
write('types.arrow', typesColumns);
write('types.ipc', typesColumns, 'stream');

// 2020-01-02T03:04:05.123456789Z, null, 1970-01-01T00:00:00Z in each unit.
const ns = [1577934245123456789n, null, 0n];
const inUnit = (per) => ns.map((v) => (v === null ? null : v / per));
write('units.arrow', {
  ts_s: fixed(new arrow.TimestampSecond(), inUnit(1000000000n), BigInt64Array, 0n),
  ts_ms: fixed(new arrow.TimestampMillisecond(), inUnit(1000000n), BigInt64Array, 0n),
  ts_us_zone: fixed(new arrow.TimestampMicrosecond('Europe/Paris'), inUnit(1000n), BigInt64Array, 0n),
  ts_ns: fixed(new arrow.TimestampNanosecond(), ns, BigInt64Array, 0n),
  ts_ns_zone: fixed(new arrow.TimestampNanosecond('UTC'), ns, BigInt64Array, 0n),
  date_ms: fixed(new arrow.DateMillisecond(), [1577923200000n, null, -86400000n], BigInt64Array, 0n),
  u32: vectorFromArray([4000000000, null, 1], new arrow.Uint32()),
  u16: vectorFromArray([65535, null, 0], new arrow.Uint16()),
  u64: vectorFromArray([3n, null, 18446744073709551615n], new arrow.Uint64()),
  f16: vectorFromArray([1.5, null, -0.25], new arrow.Float16()),
  inf: vectorFromArray([Infinity, null, NaN], new arrow.Float64()),
  large: vectorFromArray(['b', null, 'a'], new arrow.LargeUtf8()),
});
// One refused column each, beside an integer one.
const entries = new arrow.Field('entries', new arrow.Struct([
  new arrow.Field('key', new arrow.Utf8(), false), new arrow.Field('value', new arrow.Int32())]), false);
for (const [name, vector] of [['list', vectorFromArray([[1, 2]])],
                              ['pair', vectorFromArray([{ a: 1, b: 'x' }])],
                              ['dict', vectorFromArray([new Map([['a', 1]])], new arrow.Map_(entries))]]) {
  write(`nested_${name}.arrow`, { id: vectorFromArray([1], new arrow.Int32()), [name]: vector });
}
write('empty.arrow', {
  n: vectorFromArray([], new arrow.Int32()),
  s: vectorFromArray([], new arrow.Utf8()),
});
