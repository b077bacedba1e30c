// "get_column_types": the type names of a range of the
// columns of the proxy's table. start_column_pos and max_column_num are taken as unsigned values:
// a negative start gives an empty list, a negative maximum means no limit.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_fill_column_data.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_get_column_types : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            add_event_proxy_id(proxy_id, param);
            std::string table_id;
            persistent::dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
            const processor::dm_ref_table table(table_id);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            const uint64_t start = request->has_key("start_column_pos")
                                       ? static_cast<uint64_t>(request->get_int("start_column_pos"))
                                       : 0;
            const uint64_t max = request->has_key("max_column_num")
                                     ? static_cast<uint64_t>(request->get_int("max_column_num"))
                                     : table.get_column_num();
            util::dm_assoc_data answer;
            util::dm_assoc_array* entries = answer.get_root()->add_array("column_types");
            append_column_entries(table, start, max, false, *entries);
            param.get_response_param()->set_array("column_types", entries);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_column_types)

}  // namespace qel::dm::rpcf
