// import_csv: turns a CSV file (header row, RFC 4180, UTF-8) into a column file.
//
// Each column's type is inferred from all its non-empty cells: int_t when every one is a decimal
// integer in -2147483647..2147483647 (-2147483648 marks a missing integer in column files),
// else double_t when every one is a finite decimal real, else a time column when every one is an
// ISO 8601 date or date-time text of one and the same form (dm_kcf_iso_time.h), else category_t.
// Blanks around a number are ignored (not around a time text); an empty cell is a missing value
// (for category_t: the empty text). A column without any value is int_t. options.forced_types
// fixes a column's type by name; a cell that does not fit a forced numeric or time type is an
// error.
//
// A time column is stored as double_t seconds since 1970-01-01 00:00:00 UTC; result.sidecar
// lists it with the form of its texts, for the metadata file beside the column file
// (dm_kcf_sidecar.h), which the caller writes. A column of time texts is inferred to be a time
// only when every text comes back unchanged from its seconds: texts of several forms, or a
// fraction finer than the double holds at that date, keep it category_t. Forced to a time
// (timestamp_t), such a column is stored anyway: its form is written_form's (dm_kcf_iso_time.h:
// the commonest with a time of day, with the finest time of day and fraction digits of any cell;
// export then writes every cell in that form), and
// a fraction the double cannot hold is rounded with a warning.
//
// The input is read twice (types, then cells), so memory holds one record and the category
// dictionaries, whatever the size of the input. A line without any byte is a missing value in a
// one-column file and is skipped otherwise.
//
// Column files end their texts at a line feed: a category text or name holding a line break is an
// error unless options.newline_replacement is set, which then stands for every CR LF, LF or CR
// inside category texts. A NUL byte in a text is an error. Texts are stored in code page 932; a
// text that code page 932 cannot hold exactly is stored with "?" for the characters it lacks and
// reported as a warning.
//
// Errors: dm_csv_error (bad input, with line and column), dm_exception (files: the input cannot
// be read, DM_SYS_FAILED_READING_FILE; the output cannot be written, DM_SYS_FAILED_CREATING_FILE).
// After an error the partial output file is removed.
//
// Thread safety: free of shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/kcf/dm_kcf_ostream.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"

namespace qel::dm::kcf {

struct dm_csv_import_options {
    // Column name -> int_t, double_t, category_t or timestamp_t (a time column).
    std::map<std::string, int> forced_types;
    std::optional<std::string> newline_replacement;
    // Called now and then while reading: pass (1 or 2), bytes read, bytes in all.
    std::function<void(int pass, uint64_t done, uint64_t total)> progress;
    // Opens the output file; empty for the real file system.
    dm_kcf_file_opener opener;
};

struct dm_csv_import_result {
    size_t row_num = 0;
    std::vector<dm_kcf_file_writer::column_header> columns;
    std::vector<size_t> category_nums;  // dictionary size per column (0 for numbers)
    std::vector<std::string> warnings;
    dm_kcf_sidecar sidecar;  // the time columns; rows and bytes of the written file
};

dm_csv_import_result import_csv(const std::string& csv_path, const std::string& kcf_path,
                                const dm_csv_import_options& options = {});

// The cell rules of the inference, also used to check forced columns.
bool parse_csv_int(std::string_view cell, int32_t& out);
bool parse_csv_real(std::string_view cell, double& out);

// "int", "real" (or "double"), "category", "time" (timestamp_t) -> the column type; nullopt for
// other words.
std::optional<int> parse_csv_type_word(std::string_view word);

}  // namespace qel::dm::kcf
