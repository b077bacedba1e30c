// The metadata file beside a column file: what the column file itself cannot say about its
// columns. Today that is which double_t columns hold times (seconds since 1970-01-01 00:00:00
// UTC) and the form of the texts they were imported from, so that export writes the same texts.
//
// The file is named after the column file with ".meta.json" appended ("sales.kcf" ->
// "sales.kcf.meta.json") and holds one JSON object:
//
//   {"version": 1,
//    "column_file": {"rows": 300, "bytes": 12345},
//    "columns": [{"index": 2, "name": "ordered_at", "kind": "time", "unit": "s",
//                 "form": {"time_of_day": "seconds", "fraction_digits": 3,
//                          "separator": "T", "zone": "+09:00"}}]}
//
// "column_file" names the column file the metadata was written with (its row count and size in
// bytes): a file replaced without its metadata, or the other way round, is told apart. "columns"
// lists the columns with metadata by position (from 0) and name. "kind" is "time" and "unit" "s"
// (the only ones so far). time_of_day is "none" (a date), "minutes" or "seconds";
// fraction_digits 0..9 (only with seconds); separator "T" or " "; zone "", "Z" or an offset as
// written ("+09:00", "-0500"). Members not named here are ignored; a version other than 1 is an
// error, so a newer file is not misread.
//
// A column file without this file has no metadata: all its columns are what their types say.
//
// Errors: dm_kcf_sidecar_error, whose message names the file and the fault.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel/dm/kcf/dm_kcf_iso_time.h"

namespace qel::dm::kcf {

class dm_kcf_file;

struct dm_kcf_sidecar_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct dm_kcf_time_column {
    size_t index = 0;
    std::string name;
    dm_iso_time_form form;  // unit: seconds since 1970-01-01 00:00:00 UTC

    bool operator==(const dm_kcf_time_column&) const = default;
};

struct dm_kcf_sidecar {
    uint64_t rows = 0;                             // of the column file it was written with
    uint64_t bytes = 0;                            // its size
    std::vector<dm_kcf_time_column> time_columns;  // by index, each index once

    // The time column at index; nullptr when that column is not one.
    const dm_kcf_time_column* time_column(size_t index) const;
    // The first time column named name; nullptr when there is none.
    const dm_kcf_time_column* time_column(std::string_view name) const;

    bool operator==(const dm_kcf_sidecar&) const = default;
};

inline constexpr int kKcfSidecarVersion = 1;
// Larger files are refused unread.
inline constexpr uint64_t kMaxKcfSidecarBytes = 4 << 20;

// "<kcf_path>.meta.json".
std::string kcf_sidecar_path(const std::string& kcf_path);

// The JSON text of sidecar (ends with a line feed), and back. parse_kcf_sidecar fails with
// dm_kcf_sidecar_error on text that is not such a file (bad JSON, missing or mistyped members,
// an unknown version, kind or unit, an invalid form, an index given twice).
std::string kcf_sidecar_json(const dm_kcf_sidecar& sidecar);
dm_kcf_sidecar parse_kcf_sidecar(std::string_view json);

// Writes the file at path (a temporary one that the caller renames into place: the import
// writes it beside its output the way it writes the column file). Fails with
// dm_kcf_sidecar_error when the file cannot be written.
void write_kcf_sidecar(const std::string& path, const dm_kcf_sidecar& sidecar);

// The metadata beside the column file at kcf_path; nullopt when there is no such file. Reads
// without blocking: anything at the path that is not a regular file (a FIFO, a folder) is an
// error, as is a file over kMaxKcfSidecarBytes or one parse_kcf_sidecar refuses.
std::optional<dm_kcf_sidecar> read_kcf_sidecar(const std::string& kcf_path);

// Fails with dm_kcf_sidecar_error when sidecar does not describe file: other row count or size,
// or a listed column that is missing, named otherwise or not double_t.
void check_kcf_sidecar(const dm_kcf_sidecar& sidecar, const dm_kcf_file& file);

// For the server opening a table: read_kcf_sidecar and check_kcf_sidecar in one, never failing
// on the metadata. A missing file gives nullopt; a bad or mismatched one gives nullopt and the
// reason in warning (the table then opens as if it had no metadata).
std::optional<dm_kcf_sidecar> load_kcf_sidecar(const std::string& kcf_path, const dm_kcf_file& file,
                                               std::string& warning);

}  // namespace qel::dm::kcf
