/*
 * Counts rows per key and, given a target column, adds up its values and their squares per key.
 * Each batch of rows is first turned into bin numbers by m_keys, and these index the result
 * vectors directly. The first batch also prepares the keys, which ties the object to that table.
 * Merging adds bin by bin, which works because a clone carries the same keys in the same order.
 */
#include "qel/dm/processor/accumulator/dm_key_count_accumulator.h"

#include <algorithm>
#include <utility>

#include "qel/dm/processor/accumulator/dm_column_batch.h"

namespace qel::dm::processor::accumulator {

dm_key_count_accumulator::dm_key_count_accumulator(size_t column, dm_key_bins keys,
                                                   std::optional<dm_key_count_target> target)
    : counts(keys.size(), 0), m_column(column), m_keys(std::move(keys)), m_target(target) {
    // Without a target both vectors stay empty, which also makes the second loop of merge do
    // nothing.
    if (m_target) {
        sums.assign(counts.size(), 0.0);
        sums_of_squares.assign(counts.size(), 0.0);
    }
}

void dm_key_count_accumulator::accumulate(table::dm_table& table, size_t row) {
    accumulate_rows(table, &row, 1);
}

void dm_key_count_accumulator::accumulate_rows(table::dm_table& table, const size_t* rows,
                                               size_t count) {
    if (!m_prepared) {
        m_keys.prepare(table, m_column);
        m_prepared = true;
    }
    const uint32_t none = static_cast<uint32_t>(m_keys.size());
    uint32_t bins[batch_rows];
    double values[batch_rows];
    uint8_t present[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        m_keys.bins(table, m_column, rows + b, m, bins);
        if (!m_target) {
            for (size_t i = 0; i < m; ++i) {
                if (bins[i] != none) ++counts[bins[i]];
            }
            continue;
        }
        read_numeric_batch(table, m_target->column, m_target->type, rows + b, m, values, present);
        for (size_t i = 0; i < m; ++i) {
            // none equals counts.size(), one past the last bin, so it must never be used as an
            // index.
            if (bins[i] == none) continue;
            ++counts[bins[i]];
            // A row with a missing target cell is still counted, so counts can exceed the number
            // of values in sums.
            if (present[i]) {
                sums[bins[i]] += values[i];
                sums_of_squares[bins[i]] += values[i] * values[i];
            }
        }
    }
}

std::unique_ptr<dm_aggregate_accumulator> dm_key_count_accumulator::clone() const {
    // The new object starts unprepared and resolves the keys again for the table it is fed from.
    return std::make_unique<dm_key_count_accumulator>(m_column, m_keys, m_target);
}

void dm_key_count_accumulator::merge(const dm_aggregate_accumulator& other) {
    const auto& o = static_cast<const dm_key_count_accumulator&>(other);
    for (size_t k = 0; k < counts.size(); ++k) counts[k] += o.counts[k];
    for (size_t k = 0; k < sums.size(); ++k) {
        sums[k] += o.sums[k];
        sums_of_squares[k] += o.sums_of_squares[k];
    }
}

}  // namespace qel::dm::processor::accumulator
