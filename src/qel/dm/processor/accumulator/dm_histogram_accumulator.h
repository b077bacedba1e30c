// dm_histogram_accumulator: counts per bin of the present values of one int_t or double_t column.
//
// The edges (any order at construction, kept sorted ascending) are the upper bounds of the bins:
// bin i counts the values above edge i-1 up to and including edge i, the first bin every value up
// to and including the first edge. A value's bin is the first edge not below the value (that of a
// binary search), found by dm_edge_lookup in constant time whatever the spacing of the edges.
// min_value starts at the first edge and max_value at the last; they follow smaller and larger
// values. A value above the last edge, or NaN, fails with DM_RPC_FAILED_AGGREGATION "fail to
// dm_histogram_accumulator: value is too big: value=<v>" (logged with the same text). Missing cells
// and columns of other types are ignored.
//
// A clone has the same edges, column, min_value and max_value, and zero counts.
//
// Thread safety: none (see dm_aggregate_accumulator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/dm/processor/accumulator/dm_edge_lookup.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

class dm_histogram_accumulator : public dm_aggregate_accumulator {
  public:
    // edges must not be empty.
    dm_histogram_accumulator(std::vector<double> edges, size_t column_index);

    void accumulate(table::dm_table& table, size_t row) override;
    std::unique_ptr<dm_aggregate_accumulator> clone() const override;
    void merge(const dm_aggregate_accumulator& other) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;

    double min_value;
    double max_value;
    size_t column_index;
    int column_type = 0;
    std::vector<double> edges;
    std::vector<uint64_t> counts;

  private:
    void take(double v);

    dm_edge_lookup m_lookup;  // over edges
};

}  // namespace qel::dm::processor::accumulator
