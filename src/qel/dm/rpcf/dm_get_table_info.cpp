// "get_table_info": rows and columns of the proxy's table file(s), not of the proxy's view.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

// Both numbers come from one opened table, so they describe the same table and no row list is
// loaded to get them.
class dm_get_table_info : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            // The table is opened through its id, without applying the proxy's filters;
            // "get_filter_count" is the call that counts the filtered rows.
            const processor::dm_ref_table table(proxy_table_id(proxy_id));
            util::dm_assoc_node* response = param.get_response_param();
            response->set_int("row_num", static_cast<int64_t>(table.get_row_num()));
            response->set_int("column_num", static_cast<int64_t>(table.get_column_num()));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_table_info)

}  // namespace qel::dm::rpcf
