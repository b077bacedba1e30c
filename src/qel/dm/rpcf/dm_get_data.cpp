// "get_data": the cells of the requested columns for a window of the proxy's row list, with the
// rows' positions in the list and in the parent's list. The answer is written as text straight
// from the table and set only when complete, so a failure sends nothing of it (answer_rows).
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

            dm_column_cells cells(proxy_id, *column_names);
            std::vector<size_t> rows;
            window_rows(proxy_id, cells, start_row_pos, max_row_num, rows);
            check_rows_fit(cells, rows.size());
            std::vector<size_t> parent_rows;
            processor::get_parent_row_indexes(proxy_id, rows, parent_rows,
                                              &processor::get_all_proxy_rows,
                                              &processor::get_shared_proxy_bitmap);
            answer_rows(param, cells, rows, parent_rows, start_row_pos, nullptr);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_data)

}  // namespace qel::dm::rpcf
