// import_duckdb: turns a Parquet or newline-delimited JSON file into a column file, reading it
// in this process through DuckDB's C API (dm_kcf_duckdb.h; the library at options.duckdb_library)
// and handing DuckDB's result vectors straight to dm_typed_columns_writer
// (dm_kcf_typed_columns.h), which writes the file.
//
// Column types come from the file: integers (and booleans, as 0/1) whose values all lie in
// -2147483647..2147483647 are int, other numbers real (non-finite ones missing), texts category
// (a null is the empty text; the dictionary in byte order), dates and timestamps time (seconds
// since 1970-01-01 UTC; a timestamp without a zone counts as UTC), with the form export writes: a
// date, or a date-time with as many fraction digits (0, 3, 6 or, for nanoseconds, 9) as its finest
// value needs ("Z" for a zone-aware timestamp). JSON has no time type: its text columns go as
// texts that may be times, which the writer stores as time columns when they all are ISO times of
// one form. options.forced_types fixes a column's type by name as for CSV. Any other type (lists,
// structs, maps, blobs, ...) is refused, naming the column. Nulls are missing cells. The Arrow IPC
// reader (tools/dm_kcf/node/dm_kcf_read_arrow.mjs) maps its types the same way.
//
// The reading takes four steps on one connection, with TimeZone UTC and DuckDB's automatic
// installing and loading of extensions off, so that nothing is ever fetched (the Parquet and JSON
// readers are built into the library): the file's columns (a query of no rows) and their plan;
// one pass of checks (the row count, each integer column's range, the fraction digits of each
// timestamp column, whether forced integers are whole); each text column's distinct texts, sorted
// in byte order, made an ENUM type whose codes are the dictionary's ids; and the main query,
// whose cells are the file's (4-byte integers, doubles, ENUM codes). Identifiers and the path are
// quoted in the SQL with their quotes doubled. A main query whose rows differ from the checks'
// count is "the file changed while it was read".
//
// The main query's result is materialised (duckdb_query, then duckdb_fetch_chunk), not streamed:
// DuckDB computes it on every core and the chunks are then written one after the other. Measured
// on flights-3m.parquet (3,000,000 rows, 5 columns, 14 runs each), the materialised result took
// about 0.15 s and 163 MB of peak resident memory, a streamed one (duckdb_prepare and
// duckdb_execute_prepared_streaming) about 0.27 s and 95 MB: its chunks are computed one at a time
// as the writer asks for them. The materialised result holds the converted cells (4 or 8 bytes
// each) until they are written, as a DuckDB table would; DuckDB's own read of that file into a
// table peaks at about 275 MB.
//
// Errors: std::runtime_error (DuckDB's message, first line; the library missing, not loadable,
// not DuckDB 1.x or lacking a function; a refused column, naming it), dm_typed_stream_error and
// the output errors of the writer. After an error the partial output file is removed.
//
// Thread safety: each call loads the library and opens its own in-memory database.
#pragma once

#include <string>

#include "qel/dm/kcf/dm_kcf_columnar_import.h"

namespace qel::dm::kcf {

// kind: parquet or json.
dm_typed_stream_result import_duckdb(dm_columnar_kind kind, const std::string& input_path,
                                     const std::string& kcf_path,
                                     const dm_columnar_import_options& options);

}  // namespace qel::dm::kcf
