// "get_data": the cells of the requested columns for a window of the proxy's row list, with the
// rows' positions in the list and in the parent's list. The answer is built apart and copied in
// only when complete, so a failure sends nothing of it.
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/rpcf/dm_fill_column_data.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_get_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* column_names = request->get_array("column_names");
            const int64_t start_row_pos =
                request->has_key("start_row_pos") ? request->get_int("start_row_pos") : 0;
            const int64_t max_row_num =
                request->has_key("max_row_num") ? request->get_int("max_row_num") : -1;

            util::dm_assoc_data answer;
            util::dm_assoc_node* data = answer.get_root()->add_node("data");
            std::vector<size_t> rows;
            fill_column_data(proxy_id, start_row_pos, max_row_num, column_names, data, rows);
            std::vector<size_t> parent_rows;
            processor::get_parent_row_indexes(proxy_id, rows, parent_rows,
                                              &processor::get_all_proxy_rows);

            util::dm_assoc_node* response = param.get_response_param();
            response->set_node("data", data);
            util::dm_assoc_array* row_indexes = response->add_array("row_indexes");
            for (size_t i = 0; i < rows.size(); ++i) {
                row_indexes->append_int(start_row_pos + static_cast<int64_t>(i));
            }
            util::dm_assoc_array* parent_row_indexes = response->add_array("parent_row_indexes");
            for (size_t row : parent_rows)
                parent_row_indexes->append_int(static_cast<int64_t>(row));
            response->set_int("length", static_cast<int64_t>(rows.size()));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_data)

}  // namespace qel::dm::rpcf
