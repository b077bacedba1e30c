// dm_value_collector<T>: the present values of one int_t (T = int64_t) or double_t (T = double)
// column at the rows it is fed, in row-list order; NaN values are left out like missing cells
// (they have no place on an axis). Clones start empty and merge appends, so that dm_aggregator's
// merge in block order keeps the list's order. For the box plots.
//
// Thread safety: none (see dm_aggregate_accumulator).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

template <typename T>
class dm_value_collector : public dm_aggregate_accumulator {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);

  public:
    explicit dm_value_collector(size_t column_index) : column_index(column_index) {}

    void accumulate(table::dm_table& table, size_t row) override {
        accumulate_rows(table, &row, 1);
    }
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override {
        T buffer[batch_rows];
        uint8_t present[batch_rows];
        for (size_t b = 0; b < count; b += batch_rows) {
            const size_t m = std::min(batch_rows, count - b);
            const size_t* p = rows + b;
            const bool run = is_contiguous(p, m);
            if constexpr (std::is_same_v<T, int64_t>) {
                if (run) {
                    table.read_int64_run(column_index, p[0], m, buffer, present);
                } else {
                    table.read_int64_at(column_index, p, m, buffer, present);
                }
                for (size_t i = 0; i < m; ++i) {
                    if (present[i]) values.push_back(buffer[i]);
                }
            } else {
                if (run) {
                    table.read_double_run(column_index, p[0], m, buffer, present);
                } else {
                    table.read_double_at(column_index, p, m, buffer, present);
                }
                for (size_t i = 0; i < m; ++i) {
                    if (present[i] && !std::isnan(buffer[i])) values.push_back(buffer[i]);
                }
            }
        }
    }
    std::unique_ptr<dm_aggregate_accumulator> clone() const override {
        return std::make_unique<dm_value_collector>(column_index);
    }
    void merge(const dm_aggregate_accumulator& other) override {
        const auto& o = static_cast<const dm_value_collector&>(other);
        values.insert(values.end(), o.values.begin(), o.values.end());
    }

    size_t column_index;
    std::vector<T> values;
};

}  // namespace qel::dm::processor::accumulator
