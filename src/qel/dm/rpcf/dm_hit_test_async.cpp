// "hit_test_async": as "hit_test_sync", but the rows (or null) travel as "response_param" of the
// event "calculated"; the answer carries nothing.
#include "qel/dm/rpcf/dm_hit_test_base.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_hit_test_async : public dm_hit_test_base {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "calculated");
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            add_event_proxy_id(proxy_id, param);
            std::vector<size_t> hits;
            run_hit_test(param, proxy_id, hits);
            write_hits(param.get_event_node(), hits);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_hit_test_async)

}  // namespace qel::dm::rpcf
