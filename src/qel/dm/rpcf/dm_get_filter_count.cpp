// "get_filter_count": the length of the proxy's row list (its own and its ancestors' filters;
// selection plays no part).
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_get_filter_count : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            const size_t count = processor::get_proxy_row_count(proxy_id);
            param.get_response_param()->set_int("number", static_cast<int64_t>(count));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_filter_count)

}  // namespace qel::dm::rpcf
