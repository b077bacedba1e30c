// dm_key_count_accumulator: the rows per key of one column (dm_key_bins: texts of a category
// column, numbers of a numeric one; rows of no key are not counted) and, with a target (an
// int_t or double_t column), the sum and the sum of squares of the target's present values per
// key. Clones start at zero; merge adds.
//
// Thread safety: none (see dm_aggregate_accumulator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qel/dm/processor/accumulator/dm_key_bins.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

struct dm_key_count_target {
    size_t column = 0;
    int type = 0;
};

class dm_key_count_accumulator : public dm_aggregate_accumulator {
  public:
    dm_key_count_accumulator(size_t column, dm_key_bins keys,
                             std::optional<dm_key_count_target> target);

    void accumulate(table::dm_table& table, size_t row) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;
    std::unique_ptr<dm_aggregate_accumulator> clone() const override;
    void merge(const dm_aggregate_accumulator& other) override;

    std::vector<uint64_t> counts;
    std::vector<double> sums, sums_of_squares;  // with a target only

  private:
    size_t m_column;
    dm_key_bins m_keys;
    std::optional<dm_key_count_target> m_target;
    bool m_prepared = false;
};

}  // namespace qel::dm::processor::accumulator
