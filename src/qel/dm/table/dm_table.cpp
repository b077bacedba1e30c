/*
 * Supplies the default bulk reads on top of the virtual per-cell getters, so a table kind works
 * without overriding them. Each read first checks its whole set of rows against get_row_num(),
 * then copies cell by cell, and the numeric ones count the missing cells. Column positions and
 * types are not checked here but left to the getters.
 */
#include "qel/dm/table/dm_table.h"

#include <string>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::table {

dm_table::~dm_table() = default;

// Subtracting instead of adding keeps a huge count from wrapping around. With rows = 10, first_row
// = 8 and count = 3, 3 > 2 fails; first_row = 10 with count = 0 passes as an empty run.
void dm_table::check_row_run(size_t first_row, size_t count, size_t rows) {
    if (first_row > rows || count > rows - first_row) {
        throw util::dm_exception(
            util::DM_RPC_ROW_INDEX_IS_INVALID,
            "row index=" + std::to_string(first_row) + " count=" + std::to_string(count));
    }
}

// Walks the complete list before any cell is read, so a bad row leaves the caller's buffers
// untouched. With count 0 the pointer is not used.
void dm_table::check_rows(const size_t* rows, size_t count, size_t row_num) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i] >= row_num) {
            throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                     "row index=" + std::to_string(rows[i]));
        }
    }
}

size_t dm_table::read_int64_at(size_t col, const size_t* rows, size_t count, int64_t* out,
                               uint8_t* present) {
    check_rows(rows, count, get_row_num());
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        // The getter writes straight into out[i], so a missing cell keeps whatever value it
        // stores.
        const bool has = get_int(rows[i], col, out[i]);
        if (present) present[i] = has ? 1 : 0;
        missing += has ? 0 : 1;
    }
    return missing;
}

size_t dm_table::read_double_at(size_t col, const size_t* rows, size_t count, double* out,
                                uint8_t* present) {
    check_rows(rows, count, get_row_num());
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool has = get_double(rows[i], col, out[i]);
        if (present) present[i] = has ? 1 : 0;
        missing += has ? 0 : 1;
    }
    return missing;
}

void dm_table::read_category_id_at(size_t col, const size_t* rows, size_t count, int32_t* out) {
    check_rows(rows, count, get_row_num());
    for (size_t i = 0; i < count; ++i) {
        // The getter's result is ignored because category cells are never missing; id starts at 0,
        // so out[i] is defined even if the getter sets nothing.
        int id = 0;
        get_category_id(rows[i], col, id);
        out[i] = id;
    }
}

size_t dm_table::read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                                uint8_t* present) {
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        // Read through a 64-bit local because get_int has no 32-bit form; the cast below preserves
        // only values that fit in 32 bits.
        int64_t v = 0;
        const bool has = get_int(first_row + i, col, v);
        out[i] = static_cast<int32_t>(v);
        if (present) present[i] = has ? 1 : 0;
        missing += has ? 0 : 1;
    }
    return missing;
}

size_t dm_table::read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                                uint8_t* present) {
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool has = get_int(first_row + i, col, out[i]);
        if (present) present[i] = has ? 1 : 0;
        missing += has ? 0 : 1;
    }
    return missing;
}

size_t dm_table::read_double_run(size_t col, size_t first_row, size_t count, double* out,
                                 uint8_t* present) {
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool has = get_double(first_row + i, col, out[i]);
        if (present) present[i] = has ? 1 : 0;
        missing += has ? 0 : 1;
    }
    return missing;
}

void dm_table::read_category_id_run(size_t col, size_t first_row, size_t count, int32_t* out) {
    check_row_run(first_row, count, get_row_num());
    for (size_t i = 0; i < count; ++i) {
        int id = 0;
        get_category_id(first_row + i, col, id);
        out[i] = id;
    }
}

}  // namespace qel::dm::table
