// import_csv: turns a CSV file (header row, RFC 4180, UTF-8) into a column file.
//
// Each column's type is inferred from all its non-empty cells: int_t when every one is a decimal
// integer in -2147483647..2147483647 (-2147483648 marks a missing integer in column files),
// else double_t when every one is a finite decimal real, else category_t. Blanks around a number
// are ignored; an empty cell is a missing value (for category_t: the empty text). A column
// without any value is int_t. options.forced_types fixes a column's type by name; a cell that does
// not fit a forced numeric type is an error.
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

namespace qel::dm::kcf {

struct dm_csv_import_options {
    // Column name -> int_t, double_t or category_t.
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
};

dm_csv_import_result import_csv(const std::string& csv_path, const std::string& kcf_path,
                                const dm_csv_import_options& options = {});

// The cell rules of the inference, also used to check forced columns.
bool parse_csv_int(std::string_view cell, int32_t& out);
bool parse_csv_real(std::string_view cell, double& out);

// "int", "real" (or "double"), "category" -> the column type; nullopt for other words.
std::optional<int> parse_csv_type_word(std::string_view word);

}  // namespace qel::dm::kcf
