// "sync_echo": answers {"response_param":{"message":<message>}}; no event.
// "request_param"."message" (string, required) has two special values: "wait" answers after
// 3000 ms (or fails at once when the request is stopped meanwhile), "make error" fails with the
// chain DM_ERROR_1 "10!=20", DM_ERROR_2 "20abc" (compared exactly). Used to test the whole request
// path without touching data.
//
// Thread safety: one object per request (see dm_rpc_function.h).
#pragma once

#include <string>

#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_sync_echo : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override;

    // Reads "message" (and the request id), applies "make error" and "wait", and returns the
    // message; shared with "async_echo".
    static std::string take_message(dm_rpc_parameter& param);
};

}  // namespace qel::dm::rpcf
