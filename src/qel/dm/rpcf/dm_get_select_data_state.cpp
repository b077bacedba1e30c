// "get_select_data_state": for each row of a window of the proxy's row list, whether it is
// selected ("states"), and the number of all selected rows ("length"); "data" is an empty object.
// Membership is decided through a bitmap over the view's rows.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_selection_helpers.h"

namespace qel::dm::rpcf {

class dm_get_select_data_state : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node& request = *param.get_request_node()->get_node("request_param");
            std::vector<size_t> window;
            processor::get_proxy_rows(proxy_id, request_window(request), window);
            const processor::dm_shared_rows shared =
                processor::get_shared_selected_rows(proxy_id, {});
            const std::vector<size_t>& selected = *shared;

            size_t limit = 0;
            for (size_t row : selected) limit = std::max(limit, row + 1);
            std::vector<uint64_t> bits((limit + 63) / 64);
            for (size_t row : selected) bits[row >> 6] |= uint64_t{1} << (row & 63);

            util::dm_assoc_data answer;
            util::dm_assoc_array& states = *answer.get_root()->add_array("states");
            for (size_t row : window) {
                states.append_bool(row < limit && ((bits[row >> 6] >> (row & 63)) & 1u) != 0);
            }
            util::dm_assoc_node* response = param.get_response_param();
            response->add_node("data");
            response->set_array("states", &states);
            response->set_int("length", static_cast<int64_t>(selected.size()));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_select_data_state)

}  // namespace qel::dm::rpcf
