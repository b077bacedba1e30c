// "unregister_assoc_data": deletes a stored assoc data document. The event type is set first so
// that a failed request (an unknown id) still reaches the session's clients.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_unregister_assoc_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "unregistered");
            const std::string id =
                param.get_request_node()->get_node("request_param")->get_string("assoc_data_id");
            using persistent::dm_persistent_data_manager;
            // Look-up and deletion are one step, so that of two clients unregistering the same
            // id at once only one succeeds.
            if (!dm_persistent_data_manager::delete_assoc_data_if_present(id)) {
                DM_LOG(error) << "assoc_data_id is invalid:" << util::log_text(id);
                throw util::dm_exception(util::DM_RPC_PROPERTY_ID_IS_INVALID, id);
            }
            event->add_array("assoc_data_ids")->append_string(id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_unregister_assoc_data)

}  // namespace qel::dm::rpcf
