// The column file format: the one description that the header reader, the bulk gathers, the
// cell reads and the writers share.
//
// A file holds, little-endian and without padding:
//   NC (int32)  NR (int32)                       column and row counts, neither negative
//   NC type codes (int32)                        1 category, 2 integer, 3 real
//   NC names, each ended by 0x0A (0x00 is also accepted when reading)
//   the 16 bytes "zor2005rowformat"              skipped, not compared, when reading
//   NR records of S bytes                        per column in order: 4, 4 or 8 bytes
//   one dictionary per category column           "<n>\n", then n lines "<id>,<text>\n"
// An integer cell is a signed 32-bit value, -2147483648 marking a missing value; a real cell is a
// double, +/-infinity marking a missing value (writers write -infinity; NaN is a value); a
// category cell is the 32-bit id of a dictionary entry and is never missing. Texts are ASCII or
// code page 932.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::kcf {

// --- header ---
inline constexpr uint64_t kcf_header_count_size = 8;  // NC and NR together
inline constexpr uint64_t kcf_type_code_size = 4;
inline constexpr char kcf_text_end = '\n';             // ends names and dictionary lines
inline constexpr char kcf_text_end_alt = '\0';         // also accepted when reading
inline constexpr char kcf_dictionary_separator = ',';  // between id and text
// The 16 bytes between the names and the first record.
inline constexpr char row_format_word[] = "zor2005rowformat";
inline constexpr size_t row_format_word_size = 16;

// --- type codes and cell sizes ---
inline constexpr int32_t kcf_category_code = 1;
inline constexpr int32_t kcf_int_code = 2;
inline constexpr int32_t kcf_double_code = 3;
inline constexpr uint64_t kcf_category_cell_size = 4;
inline constexpr uint64_t kcf_int_cell_size = 4;
inline constexpr uint64_t kcf_double_cell_size = 8;

// File type code of a column type (1, 2, 3), 0 for types column files cannot hold.
constexpr int32_t kcf_type_code(table::dm_column_type_t type) {
    switch (type) {
        case table::category_t:
            return kcf_category_code;
        case table::int_t:
            return kcf_int_code;
        case table::double_t:
            return kcf_double_code;
        default:
            return 0;
    }
}

// Column type and cell size of a file type code; false for codes other than 1, 2, 3.
constexpr bool kcf_column_type(int32_t code, table::dm_column_type_t& type, uint64_t& cell_size) {
    switch (code) {
        case kcf_category_code:
            type = table::category_t;
            cell_size = kcf_category_cell_size;
            return true;
        case kcf_int_code:
            type = table::int_t;
            cell_size = kcf_int_cell_size;
            return true;
        case kcf_double_code:
            type = table::double_t;
            cell_size = kcf_double_cell_size;
            return true;
        default:
            return false;
    }
}

// --- missing values ---
inline constexpr int32_t kcf_missing_int = std::numeric_limits<int32_t>::min();
inline constexpr double kcf_missing_double = -std::numeric_limits<double>::infinity();
// The bits of a real without its sign, and those of infinity: a real is missing when the first
// equal the second.
inline constexpr uint64_t kcf_double_magnitude_mask = 0x7fffffffffffffffull;
inline constexpr uint64_t kcf_double_infinity_bits = 0x7ff0000000000000ull;

constexpr bool is_kcf_missing_int(int32_t value) {
    return value == kcf_missing_int;
}

inline bool is_kcf_missing_double(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & kcf_double_magnitude_mask) == kcf_double_infinity_bits;
}

}  // namespace qel::dm::kcf
