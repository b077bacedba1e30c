// Helpers of the data retrieval operations ("get_data", "get_column_names", ...), shared with the
// selection operations.
//
// fill_column_data(proxy, start_row_pos, max_row_num, column_names, data, rows): opens the
//   proxy's table (its own or its nearest ancestor's), finds each requested column (unknown name:
//   DM_RPC_COLUMN_NAME_IS_INVALID "column name=<name>"), takes the window of the proxy's row
//   list that starts at start_row_pos (taken as unsigned: a negative start is beyond any list)
//   and holds at most max_row_num rows (negative: the table's row count), and appends, per row
//   and per requested column in request order, one value to the array member of `data` named
//   after the column (a name requested twice shares one array): int_t and double_t cells as
//   numbers, category_t cells as their text, null for a missing cell (and for a real that JSON
//   cannot hold) and for string_t columns, nothing for other types. `column_names` and `data`
//   may be null (then no column is read / no value written). `rows` receives the window's rows.
// fill_rows_column_data(proxy, column_names, rows, data): the same values for the given view rows
//   of the proxy's table (in order), e.g. its selected rows.
// answer_column_entries(param, key, names): the answer of "get_column_names" (names = true; an
//   empty text for a column without a name) and "get_column_types": for the request's proxy, the
//   names or type names of columns start_column_pos, start_column_pos + 1, ... while fewer than
//   max_column_num were written and the column exists, as the array `key` of the response.
//
// Thread safety: as the request's thread; the store locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::rpcf {

void fill_column_data(const std::string& proxy_id, int64_t start_row_pos, int64_t max_row_num,
                      util::dm_assoc_array* column_names, util::dm_assoc_node* data,
                      std::vector<size_t>& rows);

void fill_rows_column_data(const std::string& proxy_id, util::dm_assoc_array& column_names,
                           const std::vector<size_t>& rows, util::dm_assoc_node& data);

void answer_column_entries(dm_rpc_parameter& param, const char* key, bool names);

}  // namespace qel::dm::rpcf
