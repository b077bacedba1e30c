/*
 * Connects the statistics operations to the store and to the JSON answer: a saved table is opened
 * as a proxy, and per-bin totals are written as arrays into the caller's node. The functions share
 * no variables, so each can be called alone.
 */
#include "qel/dm/rpcf/dm_stats_result.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_save_derived_table.h"

namespace qel::dm::rpcf {

std::string request_session_id(dm_rpc_parameter& param) {
    util::dm_assoc_node* request = param.get_request_node();
    // The type is tested before the read, so a number under this key also gives an empty id.
    if (!request->has_key("session_id") || request->get_type("session_id") != util::string_value) {
        return {};
    }
    return request->get_string("session_id");
}

std::string open_result_proxy(dm_rpc_parameter& param, const std::string& table_id) {
    const std::string session_id = param.get_request_node()->get_string("session_id");
    std::string proxy_id;
    persistent::dm_persistent_data_manager::store_table_data_proxy(
        session_id, param.get_client_id(), table_id, proxy_id);
    // Needs the id that the store call above fills in, so it cannot move before it.
    processor::dm_derived_outputs::note_proxy(proxy_id);
    return proxy_id;
}

size_t find_column(table::dm_table& table, const std::string& name, int& type) {
    const size_t col = table.get_column_index(name);
    type = table.get_column_type(col);
    return col;
}

void set_counts_and_sums(util::dm_assoc_node& node, const std::vector<uint64_t>& counts,
                         const std::vector<double>& sums, const std::vector<double>& squares) {
    util::dm_assoc_array* c = node.add_array("counts");
    for (uint64_t n : counts) c->append_int(static_cast<int64_t>(n));
    // Only sums decides: with counts {3, 1} and empty sums the node gets "counts" alone, whatever
    // squares holds.
    if (sums.empty()) return;
    util::dm_assoc_array* s = node.add_array("sums");
    for (double x : sums) s->append_real(x);
    util::dm_assoc_array* q = node.add_array("sums_of_squares");
    for (double x : squares) q->append_real(x);
}

}  // namespace qel::dm::rpcf
