// Row translations between a proxy's rows and the rows of the tables its table was derived from.
//
// A derived table carries an index array (registry): entry i is the row of the source table whose
// values row i of the derived file holds. Tables registered by clients have none, and translate
// rows to themselves. The index arrays are read from the store on each call; nothing is cached.
//
// - translate_to_source_rows: out[i] = index_array[rows[i]] of the proxy's table (its own or its
//   nearest ancestor's), or a copy of rows. A row beyond the index array fails with
//   DM_RPC_ROW_INDEX_IS_INVALID "row index=" + row. out may be rows itself: translated in place,
//   untouched (and not copied) without an index array.
// - get_source_rows: the index array of the proxy's table, or 0..n-1 for its n rows.
// - get_parent_row_indexes: for a proxy with a parent, the position of each translated row in the
//   parent's translated full row list (first match), or that list's length when absent; a copy
//   of rows for a root proxy.
// - get_row_positions: the same against the proxy's own translated full row list.
// The full row list of a proxy is computed by the processing engine, so the callers hand it in as
// a loader. The positions are found through a hash of the smaller list: time linear in the sum of
// the two lengths, never their product; or, when the list is kept as a bitmap over a table
// without an index array (its rows are their source rows), by counting bits before each row.
//
// Thread safety: free functions; the store serialises its own access.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_row_bitmap.h"

namespace qel::dm::processor {

// Fills rows with the full row list (no window) of proxy_id.
using dm_proxy_rows_loader =
    std::function<void(const std::string& proxy_id, std::vector<size_t>& rows)>;
// The full row list of proxy_id when it is kept as a bitmap, else null (the list loader then
// gives it).
using dm_proxy_bitmap_loader = std::function<dm_shared_bitmap(const std::string& proxy_id)>;

void translate_to_source_rows(const std::string& proxy_id, const std::vector<size_t>& rows,
                              std::vector<size_t>& out);
void get_source_rows(const std::string& proxy_id, std::vector<size_t>& out);
void get_parent_row_indexes(const std::string& proxy_id, const std::vector<size_t>& rows,
                            std::vector<size_t>& out, const dm_proxy_rows_loader& load_all_rows,
                            const dm_proxy_bitmap_loader& load_bitmap = nullptr);
void get_row_positions(const std::string& proxy_id, const std::vector<size_t>& rows,
                       std::vector<size_t>& out, const dm_proxy_rows_loader& load_all_rows,
                       const dm_proxy_bitmap_loader& load_bitmap = nullptr);

// Pure parts, for the engines and tests.
// out[i] = index[rows[i]], or a copy of rows when index is empty; out may be rows itself.
void translate_rows(const std::vector<size_t>& index, const std::vector<size_t>& rows,
                    std::vector<size_t>& out);
// out[i] = the position of the first element of list equal to values[i], or list.size().
void find_first_positions(const std::vector<size_t>& values, const std::vector<size_t>& list,
                          std::vector<size_t>& out);

}  // namespace qel::dm::processor
