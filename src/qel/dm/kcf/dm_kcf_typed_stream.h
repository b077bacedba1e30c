// import_typed_stream: turns a typed column stream into a column file.
//
// The stream is what dm_kcf import's outside readers (tools/dm_kcf/node/dm_kcf_read.mjs: Parquet
// and JSON through DuckDB) write on a pipe; this file is the stream's one home. Every number is
// little-endian:
//
//   header  "DMKCFTS1", u32 column count, u64 row count, then per column:
//           u32 name length, name (UTF-8), u8 kind (1 int, 2 real, 3 time, 4 category, 5 texts
//           that may be times); a time column then has its form (dm_kcf_iso_time.h: u8
//           time_of_day 0 none, 1 minutes, 2 seconds; u8 fraction digits 0..9, only with
//           seconds; u8 separator 'T' or ' '; zone as a text, "" or "Z"); a category column and
//           one of texts that may be times have u32 entry count and their entries (u32 length,
//           UTF-8 text); the latter then has u8 forced (1: stored as time whatever its texts).
//   chunks  u32 row count (0 ends the stream), then per column: u8 has_validity; with 1,
//           ceil(rows / 8) bytes of validity bits (bit r % 8 of byte r / 8 set: row r has a
//           value); then the cells: i32 (int), f64 (real, time: seconds since 1970-01-01 UTC),
//           i32 dictionary id (category, texts that may be times).
//
// A cell without a value is a missing value (for category: the empty text, added to the
// dictionary when it is not there; for texts that may be times: a missing value). The chunks'
// rows must add up to the header's row count.
//
// Time columns are stored as double_t and listed with their forms in result.sidecar (rows and
// bytes of the written file too), which the caller writes beside the column file
// (dm_kcf_sidecar.h). Texts that may be times (JSON has no time type) follow the CSV import's
// rule: a time column when every non-empty text is an ISO date or date-time (dm_kcf_iso_time.h)
// of one and the same form that comes back unchanged from its seconds, else category. Forced,
// every non-empty text must be a time text (else an error naming it); the form is the commonest
// one with the finest time of day and fraction digits of any text.
//
// Texts: a NUL byte in a name or text is an error, and so is a line break unless
// options.newline_replacement is set, which then stands for every CR LF, LF or CR inside
// category texts (entries made equal by it become one). Texts that code page 932 cannot hold
// exactly are stored with "?" for the characters they lack and reported as warnings.
//
// Errors: dm_typed_stream_error (a stream that breaks these rules or ends early), dm_exception
// DM_SYS_FAILED_CREATING_FILE (the output cannot be written). The output file is opened only
// after the header was read; after an error it is removed. Memory holds the header's
// dictionaries and one chunk, whatever the size of the input.
//
// Thread safety: free of shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/kcf/dm_kcf_ostream.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"

namespace qel::dm::kcf {

struct dm_typed_stream_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The kinds of column in the stream.
enum class dm_typed_stream_kind : uint8_t {
    int_cells = 1,
    real_cells = 2,
    time_cells = 3,
    category_cells = 4,
    maybe_time_texts = 5
};

// Reads up to n bytes into buffer; 0 at the end of the stream. Throws on read errors.
using dm_typed_stream_read = std::function<size_t(char* buffer, size_t n)>;

struct dm_typed_stream_options {
    std::optional<std::string> newline_replacement;
    // Called now and then while writing cells: rows written, rows in all.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // Opens the output file; empty for the real file system.
    dm_kcf_file_opener opener;
};

struct dm_typed_stream_result {
    size_t row_num = 0;
    std::vector<dm_kcf_file_writer::column_header> columns;
    std::vector<size_t> category_nums;  // dictionary size per column (0 for numbers)
    dm_kcf_sidecar sidecar;             // the time columns; rows and bytes of the written file
    std::vector<std::string> warnings;
};

dm_typed_stream_result import_typed_stream(const dm_typed_stream_read& read,
                                           const std::string& kcf_path,
                                           const dm_typed_stream_options& options = {});

}  // namespace qel::dm::kcf
