// "start_session": announces a session. Nothing is stored; a session exists only through the
// proxies created with its id.
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_start_session : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        const bool ok = guarded_rpc_process(param, [&] {
            const std::string session_id =
                param.get_request_node()->get_node("request_param")->get_string("session_id");
            DM_LOG(info) << "start_session: session_id=" << util::log_text(session_id);
            param.get_response_param()->set_bool("result", true);
        });
        // A client that failed to start its session is told so explicitly as well.
        if (!ok) param.get_response_param()->set_bool("result", false);
    }
};

DM_RPC_FUNCTION_FACTORY(dm_start_session)

}  // namespace qel::dm::rpcf
