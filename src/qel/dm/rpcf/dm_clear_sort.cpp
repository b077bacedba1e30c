// "clear_sort": removes the proxy's sort keys and the cached row lists of the proxy and its
// descendants (one store transaction), and tells the session ("sorting_cleared").
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_clear_sort : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "sorting_cleared");
            const std::string proxy_id = event_proxy_id(param);
            processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_SORT, {});
            add_event_proxy_id_with_descendants(proxy_id, param);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_clear_sort)

}  // namespace qel::dm::rpcf
