/*
 * Turns an exception caught by guarded_rpc_process into one error log line ending in the
 * operation's location, then records it on the request's parameter.
 */
#include "qel/dm/rpcf/dm_rpc_function.h"

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

dm_rpc_function::~dm_rpc_function() = default;

std::string dm_rpc_function::log_location() const {
    return util::log_location("rpcf", m_log_source, m_log_line);
}

// Runs inside the catch handler of guarded_rpc_process, so anything thrown here escapes
// rpc_process.
void dm_rpc_function::log_failure(dm_rpc_parameter& param, const std::exception& e) const {
    DM_LOG(error) << util::log_text(e.what()) << log_location();
    param.set_error(e);
}

}  // namespace qel::dm::rpcf
