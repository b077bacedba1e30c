// Kinds of registered file-backed tables and how a column file's kind is recognised.
//
// A column file is a list file (its rows name the column files that form one table) when it has
// rows and its column 0 is a category column named exactly "kcfFiles"; otherwise it is a single
// column file. The stored datasource type of a registry record is informational only: openers
// decide with detect_datasource_type.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>

#include "qel/dm/table/dm_table.h"

namespace qel::dm::datasource {

inline constexpr int kcf_datasource_type = 10;       // a single column file
inline constexpr int multikcf_datasource_type = 11;  // a list file of column files

// The name of column 0 that marks a list file.
inline constexpr const char* list_file_column_name = "kcfFiles";

// 11 when file has rows, its column 0 is category_t and named exactly "kcfFiles"; else 10.
int detect_datasource_type(const table::dm_table& file);

// The table_type text of a datasource type: "kcf" for 10, "kcf_files" for 11, "" otherwise.
std::string datasource_type_text(int datasource_type);

}  // namespace qel::dm::datasource
