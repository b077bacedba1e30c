// "async_echo": answers {} and sends the event {"event_type_id":"echoed",
// "response_param":{"message":<message>}} (plus the header keys) to every client registered at
// the request's session. "event_type_id" is set before anything can fail, so a failure reaches
// the registered clients too. Special messages as for "sync_echo" (dm_sync_echo.h).
//
// Thread safety: one object per request (see dm_rpc_function.h).
#pragma once

#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_async_echo : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override;
};

}  // namespace qel::dm::rpcf
