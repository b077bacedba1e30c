// "get_brush_counts": one step of a brush, answered from the brush index of its definition (the
// members of "make_brush_index"; built now when no process-local index is kept for them). The
// optional "first_bin" and "last_bin" (both or neither; 0 <= first <= last < active bins) are the
// active bins under the brush; without them every row counts, as when the active view has no
// brush. Answer: "views", one object per view in request order with "counts" (and "sums",
// "sums_of_squares" for a view with a target), and "total". Bins outside the index:
// DM_RPC_PARAMETER_IS_INVALID "first_bin=<f> last_bin=<l> active_bins=<n>". No event.
#include <optional>
#include <utility>

#include "qel/dm/rpcf/dm_brush_index_request.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

class dm_get_brush_counts : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            dm_brush_request request;
            read_brush_request(param, request);
            util::dm_assoc_node* rp = param.get_request_node()->get_node("request_param");
            const size_t bins = request.definition.active_edges.size() - 1;
            std::optional<std::pair<size_t, size_t>> range;
            const bool has_first = rp->has_key("first_bin");
            const bool has_last = rp->has_key("last_bin");
            if (has_first || has_last) {
                const int64_t first = has_first ? rp->get_int("first_bin") : -1;
                const int64_t last = has_last ? rp->get_int("last_bin") : -1;
                if (!has_first || !has_last || first < 0 || first > last ||
                    static_cast<uint64_t>(last) >= bins) {
                    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                       "first_bin=" + std::to_string(first) +
                                           " last_bin=" + std::to_string(last) +
                                           " active_bins=" + std::to_string(bins));
                }
                range.emplace(static_cast<size_t>(first), static_cast<size_t>(last));
            }
            const processor::dm_shared_brush_index index = brush_index_for(request);
            processor::dm_brush_counts counts;
            index->counts(range, counts);

            util::dm_assoc_node* response = param.get_response_param();
            util::dm_assoc_array* views = response->add_array("views");
            for (const processor::dm_brush_view_counts& v : counts.views) {
                set_counts_and_sums(*views->add_node(), v.counts, v.sums, v.sums_of_squares);
            }
            response->set_int("total", static_cast<int64_t>(counts.total));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_brush_counts)

}  // namespace qel::dm::rpcf
