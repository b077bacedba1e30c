// import_columnar: turns a Parquet, Arrow IPC or newline-delimited JSON file into a column file.
//
// Parquet and JSON files are read in this process through DuckDB's library
// (options.duckdb_library; import_duckdb, dm_kcf_duckdb_import.h, which gives the type mapping).
// Arrow IPC files are read in a Node.js process (options.reader_script, normally
// tools/dm_kcf/node/dm_kcf_read.mjs, run by options.node, with apache-arrow: this DuckDB has no
// Arrow reader), which writes their columns as a typed stream on a pipe; import_typed_stream
// (dm_kcf_typed_stream.h) writes the column file from it. Both hand their columns to
// dm_typed_columns_writer (dm_kcf_typed_columns.h). options.forced_types fixes a column's type by
// name as for CSV.
//
// The kind of input comes from the file name's extension (any case): .parquet; .json, .jsonl,
// .ndjson; .arrow, .feather, .ipc (Arrow IPC, file or stream form). The Arrow path gives the same
// types and cells as the Parquet path for the same data.
//
// Errors: dm_exception DM_SYS_FAILED_READING_FILE (the input cannot be opened: only a regular
// file is read, so a FIFO at the path cannot hold the import), std::runtime_error (the reader
// failed: its message, which names the column for unsupported types; DuckDB's library, Node.js or
// the Arrow reader's packages are missing), dm_typed_stream_error, and the output errors of the
// writer. After an error the partial output file is removed.
//
// Thread safety: free of shared state; each call loads DuckDB or starts its own reader process.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qel/dm/kcf/dm_kcf_typed_stream.h"

namespace qel::dm::kcf {

enum class dm_columnar_kind { parquet, json, arrow };

// The kind of a file by its name; nullopt for other names (CSV among them).
std::optional<dm_columnar_kind> columnar_kind_of(const std::string& path);

struct dm_columnar_import_options {
    // Column name -> int_t, double_t, category_t or timestamp_t (a time column).
    std::map<std::string, int> forced_types;
    // Line breaks, progress and the output file, for the writer.
    dm_typed_stream_options writing;
    // DuckDB's shared library (libduckdb.so), for Parquet and JSON.
    std::string duckdb_library;
    // For Arrow IPC: the Node.js program (looked up on PATH when it holds no "/") and the reader
    // script.
    std::string node = "node";
    std::string reader_script;
};

dm_typed_stream_result import_columnar(const std::string& input_path, const std::string& kcf_path,
                                       const dm_columnar_import_options& options);

}  // namespace qel::dm::kcf
