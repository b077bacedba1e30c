// "clear_filter": removes the proxy's filter conditions and the cached row lists of the proxy and
// its descendants (one store transaction), and tells the session ("filter_cleared").
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_clear_filter : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "filter_cleared");
            const std::string proxy_id = event_proxy_id(param);
            processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_FILTER, {});
            add_event_proxy_id_with_descendants(proxy_id, param);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_clear_filter)

}  // namespace qel::dm::rpcf
