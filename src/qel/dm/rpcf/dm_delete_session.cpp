// "delete_session": deletes every proxy of a session with its subtree, and tells the session's
// clients which descendants went with them.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

class dm_delete_session : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string session_id =
                param.get_request_node()->get_node("request_param")->get_string("session_id");
            std::vector<std::string> ids;
            persistent::dm_persistent_data_manager::delete_session_proxies(session_id, ids);
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "deleted");
            util::dm_assoc_array* propagate = event->add_array("propagate_proxy_ids");
            for (const auto& id : ids) propagate->append_string(id);
            param.get_response_param()->set_bool("result", true);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_delete_session)

}  // namespace qel::dm::rpcf
