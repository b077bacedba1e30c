/*
 * Folds the values of one column into running totals, row by row or in batches through fixed stack
 * arrays. Both ways settle the column type first and end in take(), so they treat NaN and missing
 * cells alike; merge then joins the totals of two accumulators.
 */
#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"

#include <string>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor::accumulator {

void dm_basic_aggregate_accumulator::resolve_type(table::dm_table& table) {
    // Zero means not looked up yet. The type found first is kept for later calls, while the check
    // below runs on every call.
    if (column_type == 0) column_type = table.get_column_type(column_index);
    if (!is_numeric(column_type)) {
        util::raise_logged(util::DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL,
                           "fail to dm_basic_aggregate_accumulator(): column is not numeric: ",
                           "column_index=" + std::to_string(column_index));
    }
}

void dm_basic_aggregate_accumulator::accumulate(table::dm_table& table, size_t row) {
    resolve_type(table);
    if (column_type == table::int_t) {
        int64_t v = 0;
        if (table.get_int(row, column_index, v)) take(static_cast<double>(v));
    } else {
        double v = 0;
        if (table.get_double(row, column_index, v)) take(v);
    }
}

void dm_basic_aggregate_accumulator::accumulate_rows(table::dm_table& table, const size_t* rows,
                                                     size_t count) {
    // An empty list returns before the type check, so it does not fail even on a column that is
    // not numeric.
    if (count == 0) return;
    resolve_type(table);
    double values[batch_rows];
    uint8_t present[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        read_numeric_batch(table, column_index, column_type, rows + b, m, values, present);
        for (size_t i = 0; i < m; ++i) {
            if (present[i]) take(values[i]);
        }
    }
}

std::unique_ptr<dm_aggregate_accumulator> dm_basic_aggregate_accumulator::clone() const {
    auto copy = std::make_unique<dm_basic_aggregate_accumulator>(column_index);
    // Only the column and its type carry over; the totals start empty, so merging the copy back
    // counts nothing twice.
    copy->column_type = column_type;
    return copy;
}

void dm_basic_aggregate_accumulator::merge(const dm_aggregate_accumulator& other_base) {
    const auto& other = static_cast<const dm_basic_aggregate_accumulator&>(other_base);
    count += other.count;
    if (other.has_sum) {
        sum = has_sum ? sum + other.sum : other.sum;
        has_sum = true;
    }
    // The flags come first because an unset min is a meaningless positive number. An accumulator
    // that saw only NaN has has_sum set but has_min clear, and leaves this min alone.
    if (other.has_min && (!has_min || other.min < min)) {
        min = other.min;
        has_min = true;
    }
    if (other.has_max && (!has_max || other.max > max)) {
        max = other.max;
        has_max = true;
    }
}

}  // namespace qel::dm::processor::accumulator
