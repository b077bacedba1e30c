// "clear_select": removes the proxy's own selection groups and tells the session
// ("selection_cleared", the proxy in "proxy_ids", its descendants in "propagate_proxy_ids").
// Groups stored for ancestors stay and still select rows of this proxy.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_clear_select : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        std::string proxy_id;
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "selection_cleared");
            get_proxy_id(param, proxy_id);
            add_event_proxy_id(proxy_id, param);
            persistent::dm_persistent_data_manager::delete_conditions(
                proxy_id, persistent::DM_CONDITION_TYPE_SELECTION);
            add_event_proxy_id_with_descendants(proxy_id, param);
        });
        DM_LOG(trace) << "###<<< dm_clear_select:" << util::log_text(proxy_id);
    }
};

DM_RPC_FUNCTION_FACTORY(dm_clear_select)

}  // namespace qel::dm::rpcf
