// dm_summary_accumulator: per group of rows with equal key values (dm_group_index: groups in the
// order their key first occurs), the row count and the sum and sum of squares of a target
// column's present values (a missing cell, or a target of a type other than int_t and double_t,
// adds 0). It is what "calc_summary_data_by_key" computes its statistics from.
//
// Sums must be those of one pass over the rows in order, to the last bit. A double target is
// therefore summed by one thread (the caller runs it with a single thread). An int_t target may
// be split over threads with check_exact set: its values are whole numbers, so as long as the sum
// of their squares (which bounds the sum of their magnitudes) stays below 2^53 every partial sum
// is exact and any order of adding gives the same bits. The squares of all clones are added up as
// they go: a clone that finds the total past the bound throws dm_summary_inexact at its next batch
// (the others then stop too), and the caller sums again with one thread. merge reads the keys of
// the other clone's groups (one row each) through a table of `opener`, so that groups found by
// several threads become one, numbered where their first row comes in the list (clones are merged
// in the order of their blocks of rows).
//
// Thread safety: one object per thread (see dm_aggregate_accumulator); clones share only the
// atomic total of the squares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qel/dm/processor/accumulator/dm_basic_classify_accumulator.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"
#include "qel/dm/processor/dm_parallel.h"

namespace qel::dm::processor::accumulator {

struct dm_summary_inexact : std::runtime_error {
    dm_summary_inexact() : std::runtime_error("summary sums would round differently in parallel") {}
};

struct dm_summary_group {
    uint64_t count = 0;
    double sum = 0;
    double sum_of_squares = 0;
};

class dm_summary_accumulator : public dm_aggregate_accumulator {
  public:
    dm_summary_accumulator(std::vector<size_t> key_columns, std::vector<int> key_types,
                           size_t target_column, int target_type, bool check_exact,
                           dm_table_opener opener);

    void accumulate(table::dm_table& table, size_t row) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;
    std::unique_ptr<dm_aggregate_accumulator> clone() const override;
    void merge(const dm_aggregate_accumulator& other) override;

    const std::vector<dm_summary_group>& groups() const { return m_groups; }
    // The first row of each group.
    const std::vector<size_t>& first_rows() const { return m_index.first_rows(); }

  private:
    std::vector<size_t> m_key_columns;
    std::vector<int> m_key_types;
    size_t m_target_column;
    int m_target_type;
    bool m_check_exact;
    dm_table_opener m_opener;
    dm_group_index m_index;
    std::vector<dm_summary_group> m_groups;
    // With check_exact: the sum of the squares of every value taken by this accumulator and its
    // clones (shared with them).
    std::shared_ptr<std::atomic<uint64_t>> m_all_squares;
    std::unique_ptr<table::dm_table> m_merge_table;
};

}  // namespace qel::dm::processor::accumulator
