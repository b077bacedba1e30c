// Bulk reads of one column at a batch of row positions, for the accumulators.
//
// read_numeric_batch(table, col, type, rows, count, out, present): the values of the int_t or
// double_t column col at rows[0..count) (count <= batch_rows) as doubles, with present[i] 0 for a
// missing cell. Rows that form one contiguous ascending run are read with one run read, other
// lists with one read by positions. read_category_batch does the same for category ids.
//
// Thread safety: as the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/dm/table/dm_table.h"

namespace qel::dm::processor::accumulator {

inline constexpr size_t batch_rows = 256;

inline bool is_contiguous(const size_t* rows, size_t count) {
    if (count == 0 || rows[count - 1] - rows[0] != count - 1) return false;
    for (size_t i = 1; i < count; ++i) {
        if (rows[i] != rows[0] + i) return false;
    }
    return true;
}

inline void read_numeric_batch(table::dm_table& table, size_t col, int type, const size_t* rows,
                               size_t count, double* out, uint8_t* present) {
    const bool run = is_contiguous(rows, count);
    if (type == table::double_t) {
        if (run) {
            table.read_double_run(col, rows[0], count, out, present);
        } else {
            table.read_double_at(col, rows, count, out, present);
        }
        return;
    }
    int64_t ints[batch_rows];
    if (run) {
        table.read_int64_run(col, rows[0], count, ints, present);
    } else {
        table.read_int64_at(col, rows, count, ints, present);
    }
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<double>(ints[i]);
}

inline void read_category_batch(table::dm_table& table, size_t col, const size_t* rows,
                                size_t count, int32_t* out) {
    if (is_contiguous(rows, count)) {
        table.read_category_id_run(col, rows[0], count, out);
    } else {
        table.read_category_id_at(col, rows, count, out);
    }
}

inline bool is_numeric(int type) {
    return type == table::int_t || type == table::double_t;
}

}  // namespace qel::dm::processor::accumulator
