// dm_kcf_read: reads an Arrow IPC file through apache-arrow (dm_kcf_read_arrow.mjs, with the
// type mapping of dm_kcf's in-process DuckDB reader of Parquet and JSON files,
// src/qel/dm/kcf/dm_kcf_duckdb_import.h) and writes its columns to standard output as a typed
// stream, which dm_kcf import turns into a column file (src/qel/dm/kcf/dm_kcf_typed_stream.h
// describes the stream and is its one home; this file only produces it). This DuckDB build has no
// Arrow reader, so Arrow IPC files take this way.
//
//   node dm_kcf_read.mjs arrow INPUT [NAME=TYPE]...
//
// TYPE: int, real, time or category, as dm_kcf import's --type. Any type a column file cannot
// hold (lists, structs, maps, ...) is refused, naming the column. Nulls are missing cells.
//
// Errors go to standard error as one line; the exit code is then 1 (2 for a bad command line).
// Nothing is fetched.
import { writevSync } from 'node:fs';

const KIND_INT = 1;
const KIND_REAL = 2;
const KIND_TIME = 3;
const KIND_CATEGORY = 4;
const KIND_MAYBE_TIME_TEXTS = 5;
// Cells are written to the pipe in pieces of about this size.
const FLUSH_BYTES = 1 << 20;

class ReadError extends Error {}

function parseArgs(argv) {
  if (argv.length < 2 || argv[0] !== 'arrow') {
    process.stderr.write('usage: node dm_kcf_read.mjs arrow INPUT [NAME=TYPE]...\n');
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

// apache-arrow reads the file and dm_kcf_read_arrow.mjs maps its columns.
async function main() {
  const { input, forced } = parseArgs(process.argv.slice(2));
  const { readArrow } = await import('./dm_kcf_read_arrow.mjs');
  const kinds = { KIND_INT, KIND_REAL, KIND_TIME, KIND_CATEGORY, KIND_MAYBE_TIME_TEXTS };
  const { plans, rowCount, dictionaries, chunks } = readArrow(input, forced, kinds, ReadError);
  const out = new Buf();
  writeHeader(out, plans, rowCount, dictionaries);
  for (const { rows, columns } of chunks()) writeChunk(out, rows, columns);
  out.u32(0);
  out.flush();
}

main().then(() => process.exit(0), (error) => {
  const message = error instanceof ReadError ? error.message
    : String(error && error.message ? error.message : error).split('\n')[0];
  process.stderr.write(`${message}\n`);
  process.exit(1);
});
