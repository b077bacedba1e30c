/*
 * Turns rows picked from a proxy's table into a saved derived table with a child proxy on it. The
 * index array that the first function loads is the one the second expects, to translate view rows
 * before saving.
 */
#include "qel/dm/rpcf/dm_derived_table.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

using persistent::dm_persistent_data_manager;

void load_proxy_table_index(const std::string& proxy_id, std::vector<size_t>& index) {
    std::string table_id;
    dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    dm_persistent_data_manager::load_table_index(table_id, index);
}

void save_child_table(dm_rpc_parameter& param, const std::string& parent,
                      const volatile_data::dm_volatile_table& table,
                      const std::vector<size_t>& index, const size_t* rows, size_t count,
                      std::string& data_id, std::string& proxy_id) {
    std::vector<size_t> source(rows, rows + count);
    // With index {4, 7, 9}, the view rows {2, 0} become {9, 4}. The whole list is translated
    // before anything is saved, so a row past the end of the index throws with no table or proxy
    // made.
    if (!index.empty()) {
        for (size_t& row : source) {
            if (row >= index.size()) {
                throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                         "row index=" + std::to_string(row));
            }
            row = index[row];
        }
    }
    std::string url;
    processor::save_derived_table_with_index(table, source, request_session_id(param), url,
                                             data_id);
    const std::string session_id = param.get_request_node()->get_string("session_id");
    std::string child;
    dm_persistent_data_manager::store_table_data_proxy(session_id, param.get_client_id(), data_id,
                                                       parent, child);
    processor::dm_derived_outputs::note_proxy(child);
    // Set last, so the caller's proxy_id keeps its value when a step above throws.
    proxy_id = child;
}

}  // namespace qel::dm::rpcf
