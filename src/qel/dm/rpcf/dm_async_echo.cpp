#include "qel/dm/rpcf/dm_async_echo.h"

#include "qel/dm/rpcf/dm_sync_echo.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

void dm_async_echo::rpc_process(dm_rpc_parameter& param) {
    try {
        param.get_event_node()->set_string("event_type_id", "echoed");
        const std::string message = dm_sync_echo::take_message(param);
        param.get_event_response_param()->set_string("message", message);
    } catch (const std::exception& e) {
        DM_LOG(error) << e.what() << util::log_location("rpcf", "dm_async_echo", 49);
        param.set_error(e);
    }
}

DM_RPC_FUNCTION_FACTORY(dm_async_echo)

}  // namespace qel::dm::rpcf
