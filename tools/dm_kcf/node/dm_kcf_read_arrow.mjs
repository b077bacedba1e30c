// The Arrow IPC side of dm_kcf_read.mjs: reads an Arrow IPC file (the file form, or a stream)
// with the apache-arrow package and gives its columns the same kinds and cells as dm_kcf's
// DuckDB reader of Parquet files (src/qel/dm/kcf/dm_kcf_duckdb_import.cpp); dm_kcf_read.mjs
// writes them as the typed stream (the stream's layout lives there and in
// src/qel/dm/kcf/dm_kcf_typed_stream.h, not here).
//
// readArrow(input, forced, kinds, ReadError) returns { plans, rowCount, dictionaries, chunks }:
// plans as dm_kcf_read.mjs writes them in the header, the dictionaries of the text columns in
// column order, and chunks(), which yields { rows, columns: [{ validity, data }] } with the
// cells of each column (i32 or f64, little-endian) and its validity bits or null.
import { readFileSync } from 'node:fs';
import { DataType, TimeUnit, tableFromIPC } from 'apache-arrow';

const INT_MIN = -2147483647;
const INT_MAX = 2147483647;
const CHUNK_ROWS = 1 << 16;
// DuckDB's infinite dates and timestamps, which its reader writes as missing cells.
const DATE_INFINITY = 2147483647;
const TIMESTAMP_INFINITY = 9223372036854775807n;
const decoder = new TextDecoder('utf-8', { fatal: false });

const isText = (t) => DataType.isUtf8(t) || DataType.isLargeUtf8(t) ||
  (DataType.isDictionary(t) && (DataType.isUtf8(t.dictionary) || DataType.isLargeUtf8(t.dictionary)));
const isNumber = (t) => DataType.isInt(t) || DataType.isBool(t) || DataType.isFloat(t) ||
  DataType.isDecimal(t);
const isTime = (t) => DataType.isDate(t) || DataType.isTimestamp(t);

function valid(data, i) {
  if (data.nullCount === 0 || !data.nullBitmap || data.nullBitmap.length === 0) return true;
  const at = data.offset + i;
  return ((data.nullBitmap[at >> 3] >> (at & 7)) & 1) === 1;
}

// The exact value of a number cell: a number, or a bigint for 64-bit integers and decimals
// (unscaled).
function rawNumber(data, i) {
  const t = data.type;
  const at = data.offset + i;
  if (DataType.isBool(t)) return (data.values[at >> 3] >> (at & 7)) & 1;
  if (DataType.isDecimal(t)) {
    const words = t.bitWidth / 32;
    let v = 0n;
    for (let w = words - 1; w >= 0; --w) v = (v << 32n) | BigInt(data.values[at * words + w]);
    return BigInt.asIntN(t.bitWidth, v);
  }
  if (DataType.isFloat(t) && t.precision === 0) {
    // Half precision: sign, 5 exponent bits, 10 fraction bits.
    const h = data.values[at];
    const e = (h >> 10) & 31;
    const f = h & 1023;
    const s = h & 0x8000 ? -1 : 1;
    if (e === 0) return s * f * 2 ** -24;
    if (e === 31) return f ? NaN : s * Infinity;
    return s * (1 + f / 1024) * 2 ** (e - 15);
  }
  return data.values[at];
}

// A number cell as DuckDB's CAST(... AS DOUBLE) gives it.
function realOf(data, raw) {
  if (DataType.isDecimal(data.type)) return Number(raw) / 10 ** data.type.scale;
  return Number(raw);
}

// A time cell as the unit's count (bigint for timestamps and 64-bit dates, number for days),
// and its seconds since 1970 (null for DuckDB's infinities).
function timeCount(data, i) { return data.values[data.offset + i]; }
function secondsOf(type, v) {
  if (DataType.isDate(type)) {
    if (typeof v === 'number') return v === DATE_INFINITY || v === -DATE_INFINITY ? null : v * 86400;
    return Math.floor(Number(v) / 86400000) * 86400;  // days held as milliseconds
  }
  if (v === TIMESTAMP_INFINITY || v === -TIMESTAMP_INFINITY) return null;
  switch (type.unit) {
    case TimeUnit.SECOND: return Number(v);
    case TimeUnit.MILLISECOND: return Number(v) / 1e3;
    case TimeUnit.MICROSECOND: return Number(v) / 1e6;
    default: return Number(v) / 1e9;
  }
}
// The fraction digits a time cell needs: 0, 3, 6 or 9.
function digitsOf(type, v) {
  if (DataType.isDate(type) || type.unit === TimeUnit.SECOND) return 0;
  const perSecond = [1n, 1000n, 1000000n, 1000000000n][type.unit];
  let digits = 0;
  for (let step = perSecond; step > 1n && v % step !== 0n; step /= 1000n) digits += 3;
  return digits;
}

const pad = (n, width = 2) => String(n).padStart(width, '0');
// A time as DuckDB's CAST(... AS VARCHAR) writes it: "2020-01-02 03:04:05.5", a date alone, and
// "+00" after a zone-aware timestamp.
function timeText(type, v) {
  const seconds = secondsOf(type, v);
  if (seconds === null) return v > 0 ? 'infinity' : '-infinity';
  const whole = Math.floor(seconds);
  const d = new Date(whole * 1000);
  const year = d.getUTCFullYear();
  const date = `${year < 0 ? '-' : ''}${pad(Math.abs(year), 4)}-${pad(d.getUTCMonth() + 1)}-` +
    `${pad(d.getUTCDate())}`;
  if (DataType.isDate(type)) return date;
  let fraction = '';
  if (type.unit !== TimeUnit.SECOND) {
    const perSecond = [1n, 1000n, 1000000n, 1000000000n][type.unit];
    let part = ((v % perSecond) + perSecond) % perSecond;
    if (type.unit === TimeUnit.NANOSECOND) part /= 1000n;  // DuckDB keeps microseconds
    const width = type.unit === TimeUnit.MILLISECOND ? 3 : 6;
    if (part !== 0n) fraction = `.${pad(part, width)}`.replace(/0+$/, '');
  }
  return `${date} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}` +
    `${fraction}${type.timezone ? '+00' : ''}`;
}

// A real as DuckDB's CAST(... AS VARCHAR) writes it: the shortest text that reads back the
// same, with ".0" after a whole number and an exponent only from 1e16 on.
function realText(x) {
  if (Number.isNaN(x)) return 'nan';
  if (!Number.isFinite(x)) return x > 0 ? 'inf' : '-inf';
  if (Number.isInteger(x) && Math.abs(x) < 1e16) return `${x.toFixed(0)}.0`;
  return String(x);
}

const dictionaryTexts = new WeakMap();
function textAt(data, i) {
  const t = data.type;
  const at = data.offset + i;
  if (DataType.isDictionary(t)) {
    let texts = dictionaryTexts.get(data.dictionary);
    if (!texts) {
      texts = [...data.dictionary].map((s) => s ?? '');
      dictionaryTexts.set(data.dictionary, texts);
    }
    return texts[Number(data.values[at])];
  }
  const start = Number(data.valueOffsets[at]);
  const end = Number(data.valueOffsets[at + 1]);
  return decoder.decode(data.values.subarray(start, end));
}

// A cell as the text that forced category gives it (DuckDB's CAST(... AS VARCHAR)).
function textOf(data, i) {
  const t = data.type;
  if (isText(t)) return textAt(data, i);
  if (isTime(t)) return timeText(t, timeCount(data, i));
  const raw = rawNumber(data, i);
  if (DataType.isBool(t)) return raw ? 'true' : 'false';
  if (DataType.isDecimal(t)) {
    const negative = raw < 0n;
    const digits = String(negative ? -raw : raw).padStart(t.scale + 1, '0');
    const point = digits.length - t.scale;
    return `${negative ? '-' : ''}${digits.slice(0, point)}` +
      `${t.scale > 0 ? '.' + digits.slice(point) : ''}`;
  }
  if (DataType.isFloat(t)) return realText(raw);
  return String(raw);
}

export function readArrow(input, forced, kinds, ReadError) {
  const { KIND_INT, KIND_REAL, KIND_TIME, KIND_CATEGORY, KIND_MAYBE_TIME_TEXTS } = kinds;
  let table;
  try {
    table = tableFromIPC(readFileSync(input));
  } catch (error) {
    throw new ReadError(`not an Arrow IPC file: ${input} (${String(error.message).split('\n')[0]})`);
  }
  const fields = table.schema.fields;
  const names = fields.map((f) => f.name);
  for (const name of forced.keys()) {
    if (!names.includes(name)) throw new ReadError(`no column named "${name}" in the file`);
  }
  const rowCount = table.numRows;
  const plans = [];
  const dictionaries = [];
  const cellMakers = [];
  fields.forEach((field, index) => {
    const name = field.name;
    const type = field.type;
    const parts = table.getChildAt(index).data;
    const want = forced.get(name);
    if (!isNumber(type) && !isTime(type) && !isText(type)) {
      throw new ReadError(`column "${name}" has type ${type}, which a column file cannot hold`);
    }
    const plan = { name, kind: 0 };
    const each = (visit) => {
      for (const data of parts) for (let i = 0; i < data.length; ++i) if (valid(data, i)) visit(data, i);
    };
    // Texts (or forced category): the distinct texts in byte order, a null the empty text.
    const asTexts = (kind, text) => {
      plan.kind = kind;
      const seen = new Set();
      for (const data of parts) {
        for (let i = 0; i < data.length; ++i) seen.add(valid(data, i) ? text(data, i) : '');
      }
      const entries = [...seen].map((s) => Buffer.from(s, 'utf8')).sort(Buffer.compare)
        .map((b) => b.toString('utf8'));
      dictionaries.push(entries);
      const ids = new Map(entries.map((e, k) => [e, k]));
      cellMakers.push({ width: 4, fill: (data, i) => ids.get(valid(data, i) ? text(data, i) : '') ,
                        allValid: true });
    };
    if (want === 'time' && !isTime(type)) {
      if (!isText(type)) {
        throw new ReadError(`column "${name}" holds numbers, which --type ${name}=time cannot store`);
      }
      plan.forcedTime = true;
      asTexts(KIND_MAYBE_TIME_TEXTS, textAt);
    } else if (want === 'category') {
      asTexts(KIND_CATEGORY, textOf);
    } else if (isText(type)) {
      if (want === 'real' || want === 'int') {
        // As DuckDB's cast: every text must be a number.
        each((data, i) => {
          const s = textAt(data, i).trim();
          const x = Number(s);
          if (s === '' || Number.isNaN(x) || (want === 'int' && !Number.isInteger(x))) {
            throw new ReadError(`column "${name}": "${textAt(data, i)}" is not a number`);
          }
          if (want === 'int' && (x < INT_MIN || x > INT_MAX)) {
            throw new ReadError(`column "${name}": a value lies outside -2147483647..2147483647`);
          }
        });
        plan.kind = want === 'int' ? KIND_INT : KIND_REAL;
        cellMakers.push({ width: want === 'int' ? 4 : 8, fill: (data, i) => Number(textAt(data, i).trim()) });
      } else {
        asTexts(KIND_CATEGORY, textAt);
      }
    } else if (isTime(type)) {
      if (want === 'int') {
        throw new ReadError(`column "${name}" holds times, which --type ${name}=int cannot store`);
      }
      plan.kind = want === 'real' ? KIND_REAL : KIND_TIME;
      if (plan.kind === KIND_TIME) {
        let digits = 0;
        if (!DataType.isDate(type)) {
          each((data, i) => {
            const v = timeCount(data, i);
            if (secondsOf(type, v) !== null) digits = Math.max(digits, digitsOf(type, v));
          });
        }
        plan.form = { timeOfDay: DataType.isDate(type) ? 0 : 2, digits, separator: 'T',
                      zone: DataType.isTimestamp(type) && type.timezone ? 'Z' : '' };
      }
      cellMakers.push({ width: 8, fill: (data, i) => secondsOf(type, timeCount(data, i)) });
    } else if (DataType.isFloat(type) || DataType.isDecimal(type)) {
      if (want === 'int') {
        each((data, i) => {
          const x = realOf(data, rawNumber(data, i));
          if (!Number.isInteger(x)) throw new ReadError(`column "${name}": a value is not a whole number`);
          if (x < INT_MIN || x > INT_MAX) {
            throw new ReadError(`column "${name}": a value lies outside -2147483647..2147483647`);
          }
        });
        plan.kind = KIND_INT;
      } else {
        plan.kind = KIND_REAL;
      }
      const finite = (x) => (Number.isFinite(x) ? x : null);
      cellMakers.push(plan.kind === KIND_INT
        ? { width: 4, fill: (data, i) => realOf(data, rawNumber(data, i)) }
        : { width: 8, fill: (data, i) => finite(realOf(data, rawNumber(data, i))) });
    } else {
      // Integers and booleans: int when every value fits, else real.
      let fits = true;
      each((data, i) => {
        const v = rawNumber(data, i);
        if (v < INT_MIN || v > INT_MAX) fits = false;
      });
      if (!fits && want === 'int') {
        throw new ReadError(`column "${name}": a value lies outside -2147483647..2147483647`);
      }
      plan.kind = want === 'real' || !fits ? KIND_REAL : KIND_INT;
      cellMakers.push({ width: plan.kind === KIND_INT ? 4 : 8,
                        fill: (data, i) => Number(rawNumber(data, i)) });
    }
    plans.push(plan);
  });

  function* chunks() {
    // The columns' parts may be cut at different rows: each chunk takes its rows from the part
    // that holds them.
    const cursors = fields.map((_, c) => ({ parts: table.getChildAt(c).data, part: 0, at: 0 }));
    for (let start = 0; start < rowCount; start += CHUNK_ROWS) {
      const rows = Math.min(CHUNK_ROWS, rowCount - start);
      const columns = cellMakers.map((maker, c) => {
        const cursor = cursors[c];
        const cells = maker.width === 4 ? new Int32Array(rows) : new Float64Array(rows);
        const validity = maker.allValid ? null : new Uint8Array((rows + 7) >> 3);
        let missing = 0;
        for (let r = 0; r < rows; ++r) {
          while (cursor.at >= cursor.parts[cursor.part].length) { ++cursor.part; cursor.at = 0; }
          const data = cursor.parts[cursor.part];
          const i = cursor.at++;
          if (maker.allValid) {
            cells[r] = maker.fill(data, i);
            continue;
          }
          const value = valid(data, i) ? maker.fill(data, i) : null;
          if (value === null) {
            ++missing;
          } else {
            cells[r] = value;
            validity[r >> 3] |= 1 << (r & 7);
          }
        }
        return { validity: missing > 0 ? validity : null,
                 data: Buffer.from(cells.buffer, cells.byteOffset, cells.byteLength) };
      });
      yield { rows, columns };
    }
  }
  return { plans, rowCount, dictionaries, chunks };
}
