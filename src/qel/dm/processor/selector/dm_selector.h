// dm_selector: the selection engine. Tests the rows of a proxy's row list against selection
// conditions and returns those that match at least one of them, in row-list order.
//
// select(conditions, source_rows, selected): `source_rows` is the row list (view rows, in the
// list's order); `selected` receives the elements of it that match a condition (the conditions in
// list order, stopping at the first that matches). No condition: nothing is selected and no thread
// starts. The positions 0..m-1 of the list are split into contiguous blocks of whole runs, one
// per thread (get_thread_num()); each thread opens its own table object, marks its matching
// positions in a bitmap over the list and counts them; then `selected` is sized exactly once and
// each thread writes its block's rows at its place, so the output keeps the list's order and
// nothing is joined or grown. count() / count_all_rows() stop after the counts: the number of rows
// select() / select_all_rows() would select, with the same failures, without making the list.
// The row list may also be a dm_row_bitmap (an ascending list kept as one bit per view row): it
// is walked as select_all_rows walks the view, its bits the rows still to decide, so the list is
// never expanded and rows outside it are never evaluated. A list vector holding one row of the
// view in eight or more is walked the same way through a bitmap of its rows made for the call
// (a sorted list would otherwise read its rows scattered over the columns); each position then
// takes its row's result, in the list's order. When a row fails there, the list is walked again
// in its own order, which reports the failure of the lowest failing position.
//
// Evaluation reads the columns in runs of rows of the list through the bulk reads by position
// (read_*_at: after a sort the rows of a run are not contiguous; the run reads when they are),
// or, over every row of the table (select_all_rows), through the run reads alone with the rows
// still to decide as a bit mask; it decides a value set on a
// category column once per dictionary entry, tests integer and real value sets through a sorted
// list or a bitmap of the values, and tests dm_row_index membership with a bitmap over the view's
// rows. The result, including which rows raise a failure, is that of evaluating matches() row by
// row.
//
// Failures: a failure of a condition or of the table is recorded and rethrown after all threads
// ended; the failure reported is that of the lowest failing position. `selected` is then empty.
//
// Conditions are not owned and only read. Their column type is prepared on the calling thread
// before threads start.
//
// Thread safety: one engine object per call site; select() may be called repeatedly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_row_bitmap.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"

namespace qel::dm::processor::selector {

class dm_selector {
  public:
    // Bound to a proxy: the table is the proxy's own or its nearest ancestor's, looked up once per
    // select() call.
    explicit dm_selector(const std::string& proxy_id);
    // Over the tables that opener makes (no proxy, no store).
    explicit dm_selector(dm_table_opener opener);
    virtual ~dm_selector();

    void select(const std::vector<dm_selector_condition*>& conditions,
                const std::vector<size_t>& source_rows, std::vector<size_t>& selected);
    void select(const dm_selector_condition_list& conditions,
                const std::vector<size_t>& source_rows, std::vector<size_t>& selected);
    // select() over the list 0, 1, ..., n-1 of every row of the table (n its row count), without
    // the list: the selection of a proxy that has neither filters nor sort keys.
    void select_all_rows(const std::vector<dm_selector_condition*>& conditions,
                         std::vector<size_t>& selected);
    size_t count(const std::vector<dm_selector_condition*>& conditions,
                 const std::vector<size_t>& source_rows);
    size_t count_all_rows(const std::vector<dm_selector_condition*>& conditions);
    // The same over a row list kept as a bitmap.
    void select(const std::vector<dm_selector_condition*>& conditions,
                const dm_row_bitmap& source_rows, std::vector<size_t>& selected);
    size_t count(const std::vector<dm_selector_condition*>& conditions,
                 const dm_row_bitmap& source_rows);

    // The positions walked: a list, a bitmap, or (neither) every row of the table.
    struct source {
        const std::vector<size_t>* list = nullptr;
        const dm_row_bitmap* bitmap = nullptr;
    };

  private:
    dm_table_opener opener();
    // selected null: only the count. Returns the number of rows selected.
    size_t run(const std::vector<dm_selector_condition*>& conditions, source rows,
               std::vector<size_t>* selected);

    std::string m_proxy_id;
    dm_table_opener m_opener;
};

}  // namespace qel::dm::processor::selector
