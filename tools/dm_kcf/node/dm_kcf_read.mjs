// dm_kcf_read: reads a Parquet or newline-delimited JSON file through DuckDB, or an Arrow IPC
// file through apache-arrow (dm_kcf_read_arrow.mjs, with the same type mapping), and writes its
// columns to standard output as a typed stream, which dm_kcf import turns into a column file
// (src/qel/dm/kcf/dm_kcf_typed_stream.h describes the stream and is its one home; this file only
// produces it).
//
//   node dm_kcf_read.mjs KIND INPUT [NAME=TYPE]...
//
// KIND: parquet, json or arrow. TYPE: int, real, time or category, as dm_kcf import's --type.
// Column types come from the file: integers (and booleans, as 0/1) whose values all lie in
// -2147483647..2147483647 are int, other numbers real (non-finite ones missing), texts category
// (a null is the empty text; the dictionary in byte order), dates and timestamps time (seconds
// since 1970-01-01 UTC; a timestamp without a zone counts as UTC). JSON has no time type: its
// text columns go as texts that may be times, which dm_kcf stores as time columns when they all
// are ISO times of one form. Any other type (lists, structs, maps, blobs, ...) is refused,
// naming the column. Nulls are missing cells.
//
// Errors go to standard error as one line; the exit code is then 1 (2 for a bad command line).
// Nothing is fetched: only DuckDB's built-in readers (parquet, json) and apache-arrow are used.
import { DuckDBInstance, DuckDBTypeId } from '@duckdb/node-api';
import bindings from '@duckdb/node-bindings';
import { writevSync } from 'node:fs';

const KIND_INT = 1;
const KIND_REAL = 2;
const KIND_TIME = 3;
const KIND_CATEGORY = 4;
const KIND_MAYBE_TIME_TEXTS = 5;
const INT_MIN = -2147483647;
const INT_MAX = 2147483647;
// Cells are written to the pipe in pieces of about this size.
const FLUSH_BYTES = 1 << 20;

class ReadError extends Error {}

const quote = (text) => `'${text.replaceAll("'", "''")}'`;
const ident = (name) => `"${name.replaceAll('"', '""')}"`;

const INTEGER_TYPES = new Set([
  DuckDBTypeId.TINYINT, DuckDBTypeId.SMALLINT, DuckDBTypeId.INTEGER, DuckDBTypeId.BIGINT,
  DuckDBTypeId.HUGEINT, DuckDBTypeId.UTINYINT, DuckDBTypeId.USMALLINT, DuckDBTypeId.UINTEGER,
  DuckDBTypeId.UBIGINT, DuckDBTypeId.UHUGEINT, DuckDBTypeId.BOOLEAN,
]);
const REAL_TYPES = new Set([DuckDBTypeId.FLOAT, DuckDBTypeId.DOUBLE, DuckDBTypeId.DECIMAL]);
const TIME_TYPES = new Set([
  DuckDBTypeId.DATE, DuckDBTypeId.TIMESTAMP, DuckDBTypeId.TIMESTAMP_S, DuckDBTypeId.TIMESTAMP_MS,
  DuckDBTypeId.TIMESTAMP_NS, DuckDBTypeId.TIMESTAMP_TZ,
]);
const TEXT_TYPES = new Set([DuckDBTypeId.VARCHAR, DuckDBTypeId.ENUM]);

// The plan of one column: its kind in the stream, and how the main query computes it.
function planColumn(fileKind, index, name, type, forced) {
  const col = ident(name);
  const id = type.typeId;
  const plan = { name, kind: 0, expr: '', rangeChecked: false, wholeChecked: false, enumName: '' };
  const asCategory = (kind = KIND_CATEGORY) => {
    plan.kind = kind;
    plan.enumName = `dm_kcf_texts_${index}`;
    plan.text = `coalesce(CAST(${col} AS VARCHAR), '')`;
    plan.expr = `CAST(enum_code(CAST(${plan.text} AS ${plan.enumName})) AS INTEGER)`;
  };
  const supported = INTEGER_TYPES.has(id) || REAL_TYPES.has(id) || TIME_TYPES.has(id) ||
    TEXT_TYPES.has(id);
  if (!supported) {
    throw new ReadError(`column "${name}" has type ${type}, which a column file cannot hold`);
  }
  if (forced === 'time' && !TIME_TYPES.has(id)) {
    if (!TEXT_TYPES.has(id)) {
      throw new ReadError(`column "${name}" holds numbers, which --type ${name}=time cannot store`);
    }
    asCategory(KIND_MAYBE_TIME_TEXTS);
    plan.forcedTime = true;
  } else if (forced === 'category') {
    asCategory();
  } else if (forced === 'real') {
    plan.kind = KIND_REAL;
    plan.expr = TIME_TYPES.has(id) ? `epoch(${col})` : `CAST(${col} AS DOUBLE)`;
    if (!TIME_TYPES.has(id)) plan.expr = `CASE WHEN isfinite(${plan.expr}) THEN ${plan.expr} END`;
  } else if (forced === 'int') {
    if (TIME_TYPES.has(id)) {
      throw new ReadError(`column "${name}" holds times, which --type ${name}=int cannot store`);
    }
    plan.kind = KIND_INT;
    plan.rangeExpr = `CAST(${col} AS HUGEINT)`;
    plan.expr = `CAST(${col} AS INTEGER)`;
    plan.rangeChecked = true;
    plan.wholeChecked = !INTEGER_TYPES.has(id);
  } else if (INTEGER_TYPES.has(id)) {
    plan.kind = KIND_INT;  // real when a value lies outside the range (see the checks)
    plan.rangeExpr = `CAST(${col} AS HUGEINT)`;
    plan.expr = `CAST(${col} AS INTEGER)`;
    plan.rangeChecked = true;
    plan.realExpr = `CAST(${col} AS DOUBLE)`;
  } else if (REAL_TYPES.has(id)) {
    plan.kind = KIND_REAL;
    plan.expr = `CASE WHEN isfinite(CAST(${col} AS DOUBLE)) THEN CAST(${col} AS DOUBLE) END`;
  } else if (TIME_TYPES.has(id)) {
    plan.kind = KIND_TIME;
    // Nanosecond timestamps keep their precision through epoch_ns; the others through epoch.
    const seconds = id === DuckDBTypeId.TIMESTAMP_NS ? `epoch_ns(${col}) / 1e9` : `epoch(${col})`;
    plan.expr = `CASE WHEN isfinite(${col}) THEN ${seconds} END`;
    // The form export writes: a date, or a date-time with as many fraction digits (0, 3, 6 or,
    // for nanoseconds, 9) as its finest value needs, in UTC ("Z" for a zone-aware timestamp).
    plan.form = { timeOfDay: id === DuckDBTypeId.DATE ? 0 : 2, digits: 0, separator: 'T',
                  zone: id === DuckDBTypeId.TIMESTAMP_TZ ? 'Z' : '' };
    if (id === DuckDBTypeId.TIMESTAMP_NS) {
      plan.digitsExpr = `max(CASE WHEN ${col} IS NULL OR NOT isfinite(${col}) THEN 0 WHEN epoch_ns(${col}) % 1000000000 = 0 ` +
        `THEN 0 WHEN epoch_ns(${col}) % 1000000 = 0 THEN 3 WHEN epoch_ns(${col}) % 1000 = 0 THEN 6 ` +
        `ELSE 9 END)`;
    } else if (id !== DuckDBTypeId.DATE && id !== DuckDBTypeId.TIMESTAMP_S) {
      plan.digitsExpr = `max(CASE WHEN ${col} IS NULL OR NOT isfinite(${col}) THEN 0 WHEN epoch_us(${col}) % 1000000 = 0 ` +
        `THEN 0 WHEN epoch_us(${col}) % 1000 = 0 THEN 3 ELSE 6 END)`;
    }
  } else {
    // JSON has no time type: its texts are times when dm_kcf finds them all ISO times of one
    // form (the CSV import's rule).
    asCategory(fileKind === 'json' && id === DuckDBTypeId.VARCHAR ? KIND_MAYBE_TIME_TEXTS
                                                                 : KIND_CATEGORY);
  }
  plan.col = col;
  return plan;
}

function parseArgs(argv) {
  if (argv.length < 2 || !['parquet', 'json', 'arrow'].includes(argv[0])) {
    process.stderr.write('usage: node dm_kcf_read.mjs parquet|json|arrow INPUT [NAME=TYPE]...\n');
    process.exit(2);
  }
  const forced = new Map();
  for (const item of argv.slice(2)) {
    const equals = item.lastIndexOf('=');
    forced.set(item.slice(0, equals), item.slice(equals + 1));
  }
  return { kind: argv[0], input: argv[1], forced };
}

// Writes all of parts to standard output in one gathered write where it can (a pipe: the write
// blocks until the reader takes the bytes).
function put(parts) {
  let pending = parts;
  while (pending.length > 0) {
    let done;
    try {
      done = writevSync(1, pending);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      continue;
    }
    let k = 0;
    while (k < pending.length && done >= pending[k].length) done -= pending[k++].length;
    pending = pending.slice(k);
    if (done > 0) pending[0] = pending[0].subarray(done);
  }
}

class Buf {
  constructor() { this.parts = []; this.size = 0; }
  u8(v) { const b = Buffer.allocUnsafe(1); b.writeUInt8(v); this.push(b); }
  u32(v) { const b = Buffer.allocUnsafe(4); b.writeUInt32LE(v); this.push(b); }
  u64(v) { const b = Buffer.allocUnsafe(8); b.writeBigUInt64LE(BigInt(v)); this.push(b); }
  text(s) { const b = Buffer.from(s, 'utf8'); this.u32(b.length); this.push(b); }
  push(b) { this.parts.push(b); this.size += b.length; }
  flush() { if (this.size) put(this.parts); this.parts = []; this.size = 0; }
}

// The stream's header: the columns, their kinds, time forms and dictionaries (dictionaries in the
// order of the text columns).
function writeHeader(out, plans, rowCount, dictionaries) {
  out.push(Buffer.from('DMKCFTS1', 'latin1'));
  out.u32(plans.length);
  out.u64(rowCount);
  let d = 0;
  for (const p of plans) {
    out.text(p.name);
    out.u8(p.kind);
    if (p.kind === KIND_TIME) {
      out.u8(p.form.timeOfDay);
      out.u8(p.form.timeOfDay === 2 ? p.form.digits : 0);
      out.u8(p.form.separator.charCodeAt(0));
      out.text(p.form.zone);
    }
    if (p.kind === KIND_CATEGORY || p.kind === KIND_MAYBE_TIME_TEXTS) {
      const entries = dictionaries[d++];
      out.u32(entries.length);
      for (const e of entries) out.text(e);
      if (p.kind === KIND_MAYBE_TIME_TEXTS) out.u8(p.forcedTime ? 1 : 0);
    }
  }
  out.flush();
}

// One chunk of rows: per column, its validity bits (a byte array, or null when every row has a
// value) and its cells.
function writeChunk(out, rows, columns) {
  out.u32(rows);
  const validityBytes = Math.ceil(rows / 8);
  for (const { validity, data } of columns) {
    if (validity) {
      out.u8(1);
      out.push(Buffer.from(validity.buffer, validity.byteOffset, validityBytes));
    } else {
      out.u8(0);
    }
    out.push(data);
  }
  if (out.size >= FLUSH_BYTES || out.parts.length >= 512) out.flush();
}

// Arrow IPC files: apache-arrow reads them (this DuckDB has no Arrow reader built in) and
// dm_kcf_read_arrow.mjs maps their columns as the DuckDB path below does.
async function mainArrow(input, forced) {
  const { readArrow } = await import('./dm_kcf_read_arrow.mjs');
  const kinds = { KIND_INT, KIND_REAL, KIND_TIME, KIND_CATEGORY, KIND_MAYBE_TIME_TEXTS };
  const { plans, rowCount, dictionaries, chunks } = readArrow(input, forced, kinds, ReadError);
  const out = new Buf();
  writeHeader(out, plans, rowCount, dictionaries);
  for (const { rows, columns } of chunks()) writeChunk(out, rows, columns);
  out.u32(0);
  out.flush();
}

async function main() {
  const { kind, input, forced } = parseArgs(process.argv.slice(2));
  if (kind === 'arrow') return mainArrow(input, forced);
  const instance = await DuckDBInstance.create(':memory:', { autoinstall_known_extensions: 'false',
    autoload_known_extensions: 'false' });
  const c = await instance.connect();
  await c.run(`SET TimeZone = 'UTC'`);
  const source = kind === 'parquet' ? `read_parquet(${quote(input)})` : `read_json(${quote(input)})`;

  const described = await c.stream(`SELECT * FROM ${source} LIMIT 0`);
  const names = described.columnNames();
  const types = described.columnTypes();
  for (const name of forced.keys()) {
    if (!names.includes(name)) throw new ReadError(`no column named "${name}" in the file`);
  }
  const plans = names.map((name, i) => planColumn(kind, i, name, types[i], forced.get(name)));

  // One pass over the file: the row count, and the range of each integer column.
  const checks = ['count(*)'];
  for (const p of plans) {
    if (p.rangeChecked) checks.push(`min(${p.rangeExpr})`, `max(${p.rangeExpr})`);
    if (p.digitsExpr) checks.push(p.digitsExpr);
    if (p.wholeChecked) {
      checks.push(`count(*) FILTER (WHERE CAST(${p.col} AS DOUBLE) <> ` +
                  `CAST(CAST(${p.col} AS HUGEINT) AS DOUBLE))`);
    }
  }
  const stats = (await c.runAndReadAll(`SELECT ${checks.join(', ')} FROM ${source}`)).getRows()[0];
  const rowCount = Number(stats[0]);
  let at = 1;
  for (const p of plans) {
    if (p.rangeChecked) {
      const min = stats[at++];
      const max = stats[at++];
      const fits = min === null || (min >= BigInt(INT_MIN) && max <= BigInt(INT_MAX));
      if (!fits) {
        if (!p.realExpr) {
          throw new ReadError(`column "${p.name}": a value lies outside -2147483647..2147483647`);
        }
        p.kind = KIND_REAL;
        p.expr = p.realExpr;
      }
    }
    if (p.digitsExpr) p.form.digits = Number(stats[at++] ?? 0);
    if (p.wholeChecked && Number(stats[at++]) > 0) {
      throw new ReadError(`column "${p.name}": a value is not a whole number`);
    }
  }

  // Texts: each column's distinct texts become its dictionary, and the main query reads each
  // text's position in it.
  const dictionaries = [];
  for (const p of plans) {
    if (p.kind !== KIND_CATEGORY && p.kind !== KIND_MAYBE_TIME_TEXTS) continue;
    // Sorted (byte order), so that the same file always gives the same column file.
    await c.run(`CREATE TYPE ${p.enumName} AS ENUM ` +
                `(SELECT DISTINCT ${p.text} AS v FROM ${source} ORDER BY v)`);
    const rows = (await c.runAndReadAll(
      `SELECT unnest(enum_range(NULL::${p.enumName}))`)).getRows();
    dictionaries.push(rows.map((r) => r[0]));
  }

  const out = new Buf();
  writeHeader(out, plans, rowCount, dictionaries);

  // A materialised result: DuckDB computes it on all cores, and reading its chunks back costs no
  // round trip each (a streamed result's chunks are fetched one by one, about 4x slower). It holds
  // the converted cells (4 or 8 bytes each) until they are written, as a DuckDB table would.
  const result = await c.run(`SELECT ${plans.map((p) => p.expr).join(', ')} FROM ${source}`);
  const chunkCount = result.chunkCount;
  const widths = plans.map((p) => (p.kind === KIND_REAL || p.kind === KIND_TIME ? 8 : 4));
  let sent = 0;
  for (let k = 0; k < chunkCount; ++k) {
    const chunk = result.getChunk(k);
    if (chunk.rowCount === 0) continue;
    const rows = chunk.rowCount;
    sent += rows;
    writeChunk(out, rows, plans.map((p, i) => {
      const vector = bindings.data_chunk_get_vector(chunk.chunk, i);
      const validity = bindings.vector_get_validity(vector, Math.ceil(rows / 64) * 8);
      const data = bindings.vector_get_data(vector, rows * widths[i]);
      return { validity, data: Buffer.from(data.buffer, data.byteOffset, rows * widths[i]) };
    }));
  }
  if (sent !== rowCount) throw new ReadError(`the file changed while it was read`);
  out.u32(0);
  out.flush();
}

main().then(() => process.exit(0), (error) => {
  const message = error instanceof ReadError ? error.message
    : String(error && error.message ? error.message : error).split('\n')[0];
  process.stderr.write(`${message}\n`);
  process.exit(1);
});
