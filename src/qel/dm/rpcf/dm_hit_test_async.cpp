// "hit_test_async": as "hit_test_sync", but the rows (or null) travel as "response_param" of the
// event "calculated"; the answer carries nothing.
#include "qel/dm/rpcf/dm_hit_test_base.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_hit_test_async : public dm_hit_test_base {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = start_calculated_event(param);
            std::vector<size_t> hits;
            run_hit_test(param, proxy_id, hits);
            write_hits(param.get_event_node(), hits);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_hit_test_async)

}  // namespace qel::dm::rpcf
