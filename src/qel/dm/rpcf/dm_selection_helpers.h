// Helpers of the selection read operations ("get_select_data", "get_select_data_count",
// "get_select_data_state").
//
// request_window(request): the window of "start_row_pos" (when present; taken as unsigned, so a
//   negative start is beyond any list) and "max_row_num" (when present and not negative; else no
//   maximum), as "get_data" reads them.
// condition_columns(proxy, request, columns): the positions of the names in the optional array
//   "condition_column_names", resolved with the view of the proxy's table (unknown name:
//   DM_RPC_COLUMN_NAME_IS_INVALID "column name=<name>"); empty when the key is absent.
//
// Thread safety: as the request's thread; the store locks itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::rpcf {

persistent::dm_result_range request_window(util::dm_assoc_node& request);
void condition_columns(const std::string& proxy_id, util::dm_assoc_node& request,
                       std::vector<size_t>& columns);

}  // namespace qel::dm::rpcf
