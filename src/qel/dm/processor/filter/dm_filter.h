// dm_filter: the filter engine. Applies a list of filter conditions to every row of a proxy's table
// and returns the positions of the rows that pass all of them, in ascending order.
//
// The rows 0..n-1 are split into equal contiguous blocks, one per thread (get_thread_num()); each
// thread opens its own table object and keeps the rows of its block that pass every condition
// (conditions in list order, stopping at the first false one); the per-thread results are joined
// in thread order. An empty list keeps every row without starting threads.
//
// Evaluation reads the columns in runs of rows through the bulk reads of the table (integer
// columns as 32-bit values, -2147483648 being the missing value, as the tables of this system
// store them) and decides a text condition on a category column once per dictionary entry; the
// result, including which rows raise a failure, is that of evaluating matches() row by row.
//
// Failures: a condition's failure (dm_exception DM_RPC_FILTER_FAILED_EXECUTION, a failure of the
// table, or the regular-expression library's error) is recorded and rethrown after all threads
// ended; the failure reported is that of the lowest failing row. The output then holds an
// incomplete result that callers discard.
//
// Conditions are not owned. Their lazily built state (column type, compiled pattern) is prepared
// on the calling thread before threads start; a preparation that fails is not an error until a row
// reaches the condition.
//
// Thread safety: one engine object per call site; filter() may be called repeatedly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_row_bitmap.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"

namespace qel::dm::processor::filter {

class dm_filter {
  public:
    // Bound to a proxy: the table is the proxy's own or its nearest ancestor's
    // (load_table_id_of_proxy), looked up once per filter() call.
    explicit dm_filter(const std::string& proxy_id);
    // Over the tables that opener makes (no proxy, no store).
    explicit dm_filter(dm_table_opener opener);
    ~dm_filter();

    // rows receives the ascending positions of the rows that pass every condition.
    void filter(const std::vector<dm_filter_condition*>& conditions, std::vector<size_t>& rows);
    void filter(const dm_filter_condition_list& conditions, std::vector<size_t>& rows);
    // The same rows as a bitmap over the table's rows (its compact form for dense results).
    void filter(const std::vector<dm_filter_condition*>& conditions, dm_row_bitmap& rows);
    void filter(const dm_filter_condition_list& conditions, dm_row_bitmap& rows);

  private:
    dm_table_opener opener();

    std::string m_proxy_id;
    dm_table_opener m_opener;
};

}  // namespace qel::dm::processor::filter
