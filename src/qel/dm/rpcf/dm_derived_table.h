// Helpers of the operations that derive child tables from a proxy's rows
// ("make_sub_data_proxy_by_key", "get_select_data_as_table").
//
// load_proxy_table_index(proxy, index): the index array of the proxy's table (its own or its
//   nearest ancestor's); empty for a table registered by a client.
// save_child_table(param, parent, table, index, rows, count, data_id, proxy_id): saves table as a
//   derived table whose index array holds, for each of the view rows rows[0..count) of the
//   parent's table, its row in the file the parent's table was itself derived from (index[row];
//   the row itself when index is empty), so that the parent positions of a child of a child are
//   found in the same rows as those of its parent; then stores a child proxy of parent on it for
//   the request's session ("session_id") and client. Both are noted in the request's
//   processor::dm_derived_outputs, which removes them when the request fails.
//
// Thread safety: the request's thread; the store locks itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

void load_proxy_table_index(const std::string& proxy_id, std::vector<size_t>& index);

void save_child_table(dm_rpc_parameter& param, const std::string& parent,
                      const volatile_data::dm_volatile_table& table,
                      const std::vector<size_t>& index, const size_t* rows, size_t count,
                      std::string& data_id, std::string& proxy_id);

}  // namespace qel::dm::rpcf
