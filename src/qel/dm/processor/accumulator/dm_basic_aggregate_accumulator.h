// dm_basic_aggregate_accumulator: count, sum, minimum and maximum of the present values of one
// int_t or double_t column (integers taken as doubles).
//
// Each value adds 1 to count and itself to sum (has_sum); min and max (has_min, has_max) follow
// the smallest and largest value. A NaN value is counted and summed (the sum becomes NaN) but
// never becomes the minimum or maximum, so that these do not depend on where it lies in the row
// list. Missing cells are ignored. A column of another type fails at its first row with
// DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL "column_index=<position>" (logged "fail to
// dm_basic_aggregate_accumulator(): column is not numeric: column_index=<position>").
//
// Until their flags are set, min holds the smallest positive normal double and max the largest
// double; they carry no meaning then.
//
// Thread safety: none (see dm_aggregate_accumulator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

class dm_basic_aggregate_accumulator : public dm_aggregate_accumulator {
  public:
    explicit dm_basic_aggregate_accumulator(size_t column_index) : column_index(column_index) {}

    void accumulate(table::dm_table& table, size_t row) override;
    std::unique_ptr<dm_aggregate_accumulator> clone() const override;
    void merge(const dm_aggregate_accumulator& other) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;

    size_t column_index;
    int column_type = 0;
    double sum = 0.0;
    bool has_sum = false;
    double min = std::numeric_limits<double>::min();
    bool has_min = false;
    double max = std::numeric_limits<double>::max();
    bool has_max = false;
    uint64_t count = 0;

  private:
    void resolve_type(table::dm_table& table);
    void take(double x) {
        ++count;
        sum += x;
        has_sum = true;
        if (x != x) return;
        if (!has_min || x < min) {
            min = x;
            has_min = true;
        }
        if (!has_max || x > max) {
            max = x;
            has_max = true;
        }
    }
};

}  // namespace qel::dm::processor::accumulator
