// "create_proxy": a new proxy on a registered table (no parent) or on an existing proxy (a child
// that inherits its table, conditions and row order). A table id takes precedence when a text is
// both. An unknown ref id is logged and answered with nothing at all.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_create_proxy : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        using persistent::dm_persistent_data_manager;
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* request = param.get_request_node();
            const std::string ref_id = request->get_node("request_param")->get_string("ref_id");
            const std::string session_id = request->get_string("session_id");
            std::string proxy_id;
            if (!dm_persistent_data_manager::store_proxy_on(session_id, param.get_client_id(),
                                                            ref_id, proxy_id)) {
                DM_LOG(error) << "ref_id is invalid:" << util::log_text(ref_id);
                return;
            }
            param.get_response_param()->set_string("proxy_id", proxy_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_create_proxy)

}  // namespace qel::dm::rpcf
