// "get_select_data": the cells of the requested columns for a window of the proxy's selected rows
// (those of its row list that match a selection group of the proxy or of an ancestor, optionally
// only the groups that refer to every column of "condition_column_names"), with each row's
// position in the proxy's own row list ("row_indexes") and in its parent's ("parent_row_indexes";
// the view rows themselves for a root proxy). The answer is written as text straight from the
// table and set only when complete, so a failure sends nothing of it (answer_rows).
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/rpcf/dm_fill_column_data.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_selection_helpers.h"

namespace qel::dm::rpcf {

class dm_get_select_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node& request = *param.get_request_node()->get_node("request_param");
            util::dm_assoc_array& column_names = *request.get_array("column_names");
            std::vector<size_t> columns;
            condition_columns(proxy_id, request, columns);

            std::vector<size_t> rows;
            processor::get_selected_rows(proxy_id, request_window(request), columns, rows);
            dm_column_cells cells(proxy_id, column_names);
            check_rows_fit(cells, rows.size());
            std::vector<size_t> parent_rows;
            processor::get_parent_row_indexes(proxy_id, rows, parent_rows,
                                              &processor::get_all_proxy_rows,
                                              &processor::get_shared_proxy_bitmap);
            std::vector<size_t> positions;
            processor::get_row_positions(proxy_id, rows, positions, &processor::get_all_proxy_rows,
                                         &processor::get_shared_proxy_bitmap);
            answer_rows(param, cells, rows, parent_rows, 0, &positions);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_select_data)

}  // namespace qel::dm::rpcf
