// A proxy's row list: the positions, in the view of the proxy's table (rows numbered from 0), of
// the rows that pass every filter condition of the proxy and of all its ancestors, ordered by the
// sort keys of the proxy and of its ancestors (the proxy's own first, so its keys take
// precedence). The list is kept in memory (dm_row_list_cache) or, with that cache off, in the
// persistent store (row index kind 20), where it is deleted whenever the filters or sort keys of
// the proxy or of an ancestor are replaced (dm_persistent_data_manager::replace_conditions).
//
// - load_filter_conditions / load_sort_conditions: append the proxy's
//   own stored conditions of kind 20 / 10 in store order, then its parent's, up to the
//   root. The parent chain is walked iteratively. A stored text of another family fails with
//   DM_SYS_UNKNOWN_ERROR.
// - get_proxy_rows(proxy, range, rows): the windowed row list. Without conditions up the tree it
//   is every view position in order, neither materialised beyond the window nor kept. A list
//   kept in memory (dm_row_list_cache, under the proxy and its whole basis) or in the store
//   gives the window at once; from the store only the window is read. Otherwise the filter
//   engine and then (with keys) the sorter compute it. With keys and the memory cache, a short
//   window is ordered alone: one ending within the first quarter of the list from its first rows
//   (sort_first), the first one further down by selection (sort_window); a second window further
//   down orders and keeps the whole list. With the memory cache on, the list is
//   kept there under the basis it was computed from, and nothing is written to the store on the
//   way to the answer; with it off, it is stored only when the conditions it was computed from
//   are still those in the store (store_proxy_index_if_unchanged). Either way a list computed
//   while another request or process replaced the conditions is returned to its caller but never
//   found again under the new ones.
// - get_all_proxy_rows(proxy, rows): get_proxy_rows without a window.
// - get_proxy_row_count(proxy): the length of the full row list, computed (and stored) like
//   get_proxy_rows when needed; a stored list's length is read without reading the list.
// - apply_window(list, range, out): out = list[s, s + m) clamped to the list (s = start or 0,
//   m = maximum or all); a start at or beyond the length gives nothing.
// - proxy_positions_to_rows(proxy, positions, rows): appends element p of the full row list for
//   each p of positions, in order; a position at or beyond the list's length is logged and fails
//   with DM_RPC_ROW_INDEX_IS_INVALID "row index=" + p before anything is appended.
// - load_select_conditions(proxy, conditions): the proxy's own selection groups (kind 30) in store
//   order, then its parent's, up to the root (a parent chain that comes back to a proxy already
//   met fails with DM_SYS_UNKNOWN_ERROR).
// - get_selected_rows(proxy, range, condition_columns, rows): the windowed list of the rows of the
//   proxy's row list that match at least one of its or its ancestors' selection groups, in
//   row-list order. The stored row numbers of dm_row_index conditions are translated against the
//   source rows of the proxy's table first. With a non-empty condition_columns only the groups
//   that refer to every one of those columns take part. Nothing is computed (not even the row
//   list) when no group takes part. The basis of the row list and the selection groups are read
//   in one snapshot; with the memory cache on, the whole selection is kept there under a key made
//   of the proxy, that basis, every group's stored text up the tree and condition_columns, so
//   that it is found again only under exactly the conditions it was computed from (changed by
//   any process). A proxy without filters and sort keys has the selector walk the table's rows
//   without making its row list.
// - get_selected_row_count / get_shared_selected_rows: the same selection's length, or the whole
//   of it shared with the cache. A count with nothing kept under its key counts the selected rows
//   without making their list and keeps only the count there (a later read of the rows selects
//   them again, and keeps the list).
//
// Failures of the store, of reading conditions back and of the engines pass to the caller
// unchanged; nothing is stored when the filter or sort step fails.
//
// Timing: each computation logs at trace level how long the basis read, filter, sort, store and
// window took ("get_proxy_rows timing: ...").
//
// Thread safety: free functions, run on the calling request's thread (the engines start their
// own parallel regions); the store and the memory cache serialise their own accesses. One thread
// of the process at a time computes a proxy's list: others that need it meanwhile wait and then
// find it kept (or compute it, when it was not kept because the conditions changed).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/dm_row_list_cache.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"

namespace qel::dm::processor {

using persistent::dm_result_range;

void load_filter_conditions(const std::string& proxy_id,
                            filter::dm_filter_condition_list& conditions);
void load_sort_conditions(const std::string& proxy_id, sorter::dm_sort_condition_list& conditions);

void get_proxy_rows(const std::string& proxy_id, const dm_result_range& range,
                    std::vector<size_t>& rows);
void get_all_proxy_rows(const std::string& proxy_id, std::vector<size_t>& rows);
// The whole row list, shared with the memory cache when it keeps it (no copy).
dm_shared_rows get_shared_proxy_rows(const std::string& proxy_id);
// The whole row list in the form the memory cache keeps it: a bitmap (rows null) or a list of
// positions (bitmap null); used (when not null) receives the basis it was computed or found under.
void get_shared_proxy_list(const std::string& proxy_id, dm_shared_rows& rows,
                           dm_shared_bitmap& bitmap, persistent::dm_row_list_basis* used = nullptr);
// The whole row list when it is kept as a bitmap (computed first when needed), else null; a
// proxy without filters and sort keys is every row of its view, a full bitmap.
dm_shared_bitmap get_shared_proxy_bitmap(const std::string& proxy_id);
// The length of the full row list; a stored list's length is read without reading the list.
size_t get_proxy_row_count(const std::string& proxy_id);
void apply_window(const std::vector<size_t>& list, const dm_result_range& range,
                  std::vector<size_t>& out);
void load_select_conditions(const std::string& proxy_id,
                            selector::dm_selector_condition_list& conditions);
void get_selected_rows(const std::string& proxy_id, const dm_result_range& range,
                       const std::vector<size_t>& condition_columns, std::vector<size_t>& rows);
// The length of get_selected_rows without a window, and the whole list shared with the memory
// cache when it keeps it (no copy).
size_t get_selected_row_count(const std::string& proxy_id,
                              const std::vector<size_t>& condition_columns);
dm_shared_rows get_shared_selected_rows(const std::string& proxy_id,
                                        const std::vector<size_t>& condition_columns);
void proxy_positions_to_rows(const std::string& proxy_id, const std::vector<size_t>& positions,
                             std::vector<size_t>& rows);

}  // namespace qel::dm::processor
