// import_typed_stream: turns a typed column stream into a column file.
//
// The stream is what dm_kcf import's outside reader (tools/dm_kcf/node/dm_kcf_read.mjs: Arrow IPC
// through apache-arrow) writes on a pipe; this file is the stream's one home. Every number is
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
// The chunks' rows must add up to the header's row count. What the columns become in the file
// (dictionaries, texts that may be times, line breaks, code page 932, missing cells) is
// dm_typed_columns_writer's (dm_kcf_typed_columns.h), which this reader feeds.
//
// Errors: dm_typed_stream_error (a stream that breaks these rules or ends early), dm_exception
// DM_SYS_FAILED_CREATING_FILE (the output cannot be written). The output file is opened only
// after the header was read; after an error it is removed. Memory holds the header's
// dictionaries and one chunk, whatever the size of the input.
//
// Thread safety: free of shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "qel/dm/kcf/dm_kcf_typed_columns.h"

namespace qel::dm::kcf {

// Reads up to n bytes into buffer; 0 at the end of the stream. Throws on read errors.
using dm_typed_stream_read = std::function<size_t(char* buffer, size_t n)>;

dm_typed_stream_result import_typed_stream(const dm_typed_stream_read& read,
                                           const std::string& kcf_path,
                                           const dm_typed_stream_options& options = {});

}  // namespace qel::dm::kcf
