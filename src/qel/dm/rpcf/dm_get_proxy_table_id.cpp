// "get_proxy_table_id": the table the proxy's tree is built on (the table of the tree's root).
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

// Gets the answer from two stored lookups, proxy to root and root to table, without opening a
// table file.
class dm_get_proxy_table_id : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        using persistent::dm_persistent_data_manager;
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            std::string root_id;
            // The root has to be found first: a child proxy may be opened on a derived table of
            // its own, as "get_select_data_as_table" does, so asking for the requesting proxy's
            // table could give a different id.
            dm_persistent_data_manager::load_root_proxy_id(proxy_id, root_id);
            std::string table_id;
            dm_persistent_data_manager::load_table_id_of_proxy(root_id, table_id);
            param.get_response_param()->set_string("table_id", table_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_proxy_table_id)

}  // namespace qel::dm::rpcf
