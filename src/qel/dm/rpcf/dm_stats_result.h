// Helpers of the statistics operations, whose results are tables: a result is saved as a derived
// table (save_derived_table) and opened as a new proxy for the request's session (the top-level
// "session_id") and the requesting client.
//
// request_session_id(param): the request's top-level "session_id", empty when absent or not a
//   text; the session recorded with the derived tables the request saves.
// open_result_proxy(param, table_id): the new proxy's id.
// find_column(table, name, type): the position of the column (unknown name: the table's
//   DM_RPC_COLUMN_NAME_IS_INVALID), its type in type.
// set_counts_and_sums(node, counts, sums, squares): the answers' per-bin arrays: "counts", and
//   "sums" and "sums_of_squares" when sums is not empty.
//
// Thread safety: the request's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

std::string request_session_id(dm_rpc_parameter& param);

std::string open_result_proxy(dm_rpc_parameter& param, const std::string& table_id);

size_t find_column(table::dm_table& table, const std::string& name, int& type);

void set_counts_and_sums(util::dm_assoc_node& node, const std::vector<uint64_t>& counts,
                         const std::vector<double>& sums, const std::vector<double>& squares);

}  // namespace qel::dm::rpcf
