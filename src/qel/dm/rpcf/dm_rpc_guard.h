// guarded_rpc_process: the failure handling every operation shares.
//
// Runs `body`; a standard exception escaping it is logged at error level as its text followed by
// the operation's location suffix (" (at ..\..\src\qel\dm\rpcf\<file>:<line>) "), and recorded
// in "error_messages" of the response and event with set_error. The operation then returns
// normally; whatever the body had written before the failure stays in the documents.
//
// Thread safety: as the parameter (one request thread).
#pragma once

#include <exception>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

template <typename Body>
bool guarded_rpc_process(dm_rpc_parameter& param, const char* file, int line, Body&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        DM_LOG(error) << e.what() << util::log_location("rpcf", file, line);
        param.set_error(e);
        return false;
    }
}

}  // namespace qel::dm::rpcf
