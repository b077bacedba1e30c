/*
 * Puts the request's message into the event rather than the answer, reading it through
 * dm_sync_echo's own helper.
 */
#include "qel/dm/rpcf/dm_async_echo.h"

#include "qel/dm/rpcf/dm_sync_echo.h"

namespace qel::dm::rpcf {

void dm_async_echo::rpc_process(dm_rpc_parameter& param) {
    guarded_rpc_process(param, [&] {
        param.get_event_node()->set_string("event_type_id", "echoed");
        // If this throws, the event already has its type but "message" is not set.
        const std::string message = dm_sync_echo::take_message(param);
        param.get_event_response_param()->set_string("message", message);
    });
}

DM_RPC_FUNCTION_FACTORY(dm_async_echo)

}  // namespace qel::dm::rpcf
