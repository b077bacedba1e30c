// "delete_proxy": deletes a proxy with its whole subtree, its conditions and cached rows.
// The event type is set first so that even a failed deletion reaches the session's clients.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

class dm_delete_proxy : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "deleted");
            const std::string proxy_id = event_proxy_id(param);
            std::vector<std::string> ids;
            persistent::dm_persistent_data_manager::delete_proxy(proxy_id, ids);
            util::dm_assoc_array* propagate = event->add_array("propagate_proxy_ids");
            for (const auto& id : ids) propagate->append_string(id);
        });
        DM_LOG(trace) << "<<<dm_delete_proxy::rpc_process";
    }
};

DM_RPC_FUNCTION_FACTORY(dm_delete_proxy)

}  // namespace qel::dm::rpcf
