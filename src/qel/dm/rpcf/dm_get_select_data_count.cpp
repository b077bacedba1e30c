// "get_select_data_count": the number of the proxy's selected rows (optionally only by the groups
// that refer to every column of "condition_column_names").
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_selection_helpers.h"

namespace qel::dm::rpcf {

class dm_get_select_data_count : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node& request = *param.get_request_node()->get_node("request_param");
            std::vector<size_t> columns;
            condition_columns(proxy_id, request, columns);
            param.get_response_param()->set_int(
                "number",
                static_cast<int64_t>(processor::get_selected_row_count(proxy_id, columns)));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_select_data_count)

}  // namespace qel::dm::rpcf
