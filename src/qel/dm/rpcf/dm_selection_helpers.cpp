/*
 * Turns optional members of a selection request into a row window and a list of column positions.
 * Both functions test for a key before reading it, so an absent one leaves the default window or
 * an empty list.
 */
#include "qel/dm/rpcf/dm_selection_helpers.h"

#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

persistent::dm_result_range request_window(util::dm_assoc_node& request) {
    persistent::dm_result_range window;
    if (request.has_key("start_row_pos")) {
        window.set_start_row_seq(static_cast<size_t>(request.get_int("start_row_pos")));
    }
    if (request.has_key("max_row_num")) {
        const int64_t max_row_num = request.get_int("max_row_num");
        // A maximum of 0 is set as a real limit, while -1 leaves the window without one.
        if (max_row_num >= 0) window.set_max_row_num(static_cast<size_t>(max_row_num));
    }
    return window;
}

void condition_columns(const std::string& proxy_id, util::dm_assoc_node& request,
                       std::vector<size_t>& columns) {
    // Cleared before the key test, so a reused vector keeps no old positions. Positions follow the
    // order of the names, and a repeated name gives a repeated position.
    columns.clear();
    if (!request.has_key("condition_column_names")) return;
    util::dm_assoc_array& names = *request.get_array("condition_column_names");
    const processor::dm_ref_table table(proxy_table_id(proxy_id));
    for (uint32_t i = 0; i < names.size(); ++i) {
        columns.push_back(table.get_column_index(names.get_string(i)));
    }
}

}  // namespace qel::dm::rpcf
