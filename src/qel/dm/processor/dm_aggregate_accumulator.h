// The two accumulator interfaces of the statistics engine.
//
// dm_aggregate_accumulator: fed rows of a proxy's row list, holds a partial result, and can be
// cloned (same configuration, empty result) and merged with a clone (adds the clone's result).
// dm_aggregator drives it in parallel: one private clone per thread, merged at the end.
//
// accumulate(table, row) takes one row. accumulate_rows(table, rows, count) takes the rows
// rows[0..count) in order and must give the same result as calling accumulate for each of them;
// the accumulators of this folder override it with bulk reads of their columns (a run read when
// the rows are contiguous, a read by positions otherwise) so that the per-row work is a compare
// and an add. When accumulate_rows fails, the partial result is undefined (callers discard it).
//
// dm_classify_accumulator: groups rows by key values; it cannot merge and is driven sequentially
// by classify_rows (dm_aggregator.h). get_groups appends its group tables in creation order.
//
// Thread safety: none; one object belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "qel/dm/table/dm_table.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::processor {

class dm_aggregate_accumulator {
  public:
    dm_aggregate_accumulator() = default;
    dm_aggregate_accumulator(const dm_aggregate_accumulator&) = delete;
    dm_aggregate_accumulator& operator=(const dm_aggregate_accumulator&) = delete;
    virtual ~dm_aggregate_accumulator() = default;

    virtual void accumulate(table::dm_table& table, size_t row) = 0;
    virtual std::unique_ptr<dm_aggregate_accumulator> clone() const = 0;
    // other is of the same class and configuration.
    virtual void merge(const dm_aggregate_accumulator& other) = 0;

    virtual void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) {
        for (size_t i = 0; i < count; ++i) accumulate(table, rows[i]);
    }
    // Told by dm_aggregator, for an accumulator that wants to know: begin_list(rows) once, before
    // it is cloned, with the length of the row list (at least one row); begin_block(first, count)
    // on a thread's clone before its first row, which it is then fed the rows of list positions
    // [first, first + count) of. Neither is called for an empty list.
    virtual void begin_list(size_t /*rows*/) {}
    virtual void begin_block(size_t /*first*/, size_t /*count*/) {}
};

class dm_classify_accumulator {
  public:
    dm_classify_accumulator() = default;
    dm_classify_accumulator(const dm_classify_accumulator&) = delete;
    dm_classify_accumulator& operator=(const dm_classify_accumulator&) = delete;
    virtual ~dm_classify_accumulator() = default;

    virtual void accumulate(table::dm_table& table, size_t row) = 0;
    virtual std::unique_ptr<dm_classify_accumulator> clone() const = 0;
    virtual void merge(const dm_classify_accumulator& other) = 0;
    virtual void get_groups(std::vector<volatile_data::dm_volatile_table*>& groups) = 0;

    virtual void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) {
        for (size_t i = 0; i < count; ++i) accumulate(table, rows[i]);
    }
};

}  // namespace qel::dm::processor
