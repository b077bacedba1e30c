// "hit_test_sync": the rows of the proxy nearest to the request's target (dm_hit_test_base), as
// the array "response_param" of the answer (null when there is none). No event type is set; the
// proxy is named in the event parameters.
#include "qel/dm/rpcf/dm_hit_test_base.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_hit_test_sync : public dm_hit_test_base {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            std::vector<size_t> hits;
            run_hit_test(param, proxy_id, hits);
            write_hits(param.get_response_node(), hits);
            DM_LOG(trace) << "hit_test_sync res_exp:"
                          << util::log_json_text(param.get_response_node()->to_string());
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_hit_test_sync)

}  // namespace qel::dm::rpcf
