// "make_brush_index": builds the brush index of a proxy's rows for an active view and its linked
// views (dm_brush_index_request.h, dm_brush_index.h), or finds it kept, so that the brush steps
// that follow ("get_brush_counts") are answered without reading rows. A client sends it when the
// pointer enters the active view. Answer: "brush_index_id" (a digest of the index's key: equal
// for equal definitions over the same conditions), "active_bins" and "bytes". No event.
#include <cstdio>
#include <functional>

#include "qel/dm/rpcf/dm_brush_index_request.h"
#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_make_brush_index : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            dm_brush_request request;
            read_brush_request(param, request);
            const processor::dm_shared_brush_index index = brush_index_for(request);
            char id[17];
            std::snprintf(id, sizeof id, "%016zx", std::hash<std::string>{}(request.key));
            util::dm_assoc_node* response = param.get_response_param();
            response->set_string("brush_index_id", id);
            response->set_int("active_bins", static_cast<int64_t>(index->active_bins()));
            response->set_int("bytes", static_cast<int64_t>(index->bytes()));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_make_brush_index)

}  // namespace qel::dm::rpcf
