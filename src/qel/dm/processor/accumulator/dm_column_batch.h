// Bulk reads of one column at a batch of row positions, for the accumulators.
//
// read_numeric_batch(table, col, type, rows, count, out, present): the values of the int_t or
// double_t column col at rows[0..count) (count <= batch_rows) as doubles, with present[i] 0 for a
// missing cell. Rows that form one contiguous ascending run are read with one run read, other
// lists with one read by positions, unless they are ascending and dense (at least a quarter of
// the rows they span, as a dense filter's rows are): then the span is read as one run and the
// rows picked from it. read_category_batch does the same for category ids.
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

// Ascending rows that take at least a quarter of the run they span (a dense filter's rows) are
// read as that run and picked from it: a run read is a copy, a read by positions a lookup a row.
inline constexpr size_t dense_span_rows = 4 * batch_rows;

inline size_t dense_span(const size_t* rows, size_t count) {
    if (count < 16 || rows[count - 1] < rows[0]) return 0;
    const size_t span = rows[count - 1] - rows[0] + 1;
    if (span > dense_span_rows || span > 4 * count) return 0;
    for (size_t i = 1; i < count; ++i) {
        if (rows[i] <= rows[i - 1]) return 0;
    }
    return span;
}

inline void read_numeric_batch(table::dm_table& table, size_t col, int type, const size_t* rows,
                               size_t count, double* out, uint8_t* present) {
    const bool run = is_contiguous(rows, count);
    const size_t span = run ? 0 : dense_span(rows, count);
    if (type == table::double_t) {
        if (run) {
            table.read_double_run(col, rows[0], count, out, present);
        } else if (span != 0) {
            double cells[dense_span_rows];
            uint8_t flags[dense_span_rows];
            table.read_double_run(col, rows[0], span, cells, flags);
            for (size_t i = 0; i < count; ++i) {
                out[i] = cells[rows[i] - rows[0]];
                present[i] = flags[rows[i] - rows[0]];
            }
        } else {
            table.read_double_at(col, rows, count, out, present);
        }
        return;
    }
    if (span != 0) {
        int64_t cells[dense_span_rows];
        uint8_t flags[dense_span_rows];
        table.read_int64_run(col, rows[0], span, cells, flags);
        for (size_t i = 0; i < count; ++i) {
            out[i] = static_cast<double>(cells[rows[i] - rows[0]]);
            present[i] = flags[rows[i] - rows[0]];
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
    } else if (const size_t span = dense_span(rows, count)) {
        int32_t ids[dense_span_rows];
        table.read_category_id_run(col, rows[0], span, ids);
        for (size_t i = 0; i < count; ++i) out[i] = ids[rows[i] - rows[0]];
    } else {
        table.read_category_id_at(col, rows, count, out);
    }
}

inline bool is_numeric(int type) {
    return type == table::int_t || type == table::double_t;
}

}  // namespace qel::dm::processor::accumulator
