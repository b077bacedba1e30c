#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

dm_rpc_function::~dm_rpc_function() = default;

}  // namespace qel::dm::rpcf
