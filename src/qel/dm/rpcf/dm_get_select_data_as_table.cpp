// "get_select_data_as_table": the window of the proxy's selected rows (as "get_select_data" finds
// them for the same "start_row_pos", "max_row_num" and "condition_column_names") copied, with
// every column of the proxy's table, into a new derived table, on which a child proxy of the
// requesting proxy is opened for the request's session. Answer: "length" (the rows copied) and,
// when it is not 0, "proxy_id" and "data_id"; with no selected row nothing is written. The index
// array of the new table leads each of its rows back to the row it was copied from (see
// save_child_table), so that "get_data" on the child reports the rows' positions in the parent.
// The event names the requesting proxy, without an event type.
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_copier.h"
#include "qel/dm/rpcf/dm_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_selection_helpers.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

class dm_get_select_data_as_table : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node& request = *param.get_request_node()->get_node("request_param");
            const persistent::dm_result_range window = request_window(request);
            std::vector<size_t> columns;
            condition_columns(proxy_id, request, columns);

            processor::dm_ref_table view(proxy_table_id(proxy_id));
            processor::dm_row_copier copier(view);
            volatile_data::dm_volatile_table table;
            copier.add_columns(table);

            std::vector<size_t> rows;
            processor::get_selected_rows(proxy_id, window, columns, rows);
            util::dm_assoc_node* response = param.get_response_param();
            if (!rows.empty()) {
                copier.append_rows(rows.data(), rows.size(), table);
                std::vector<size_t> index;
                load_proxy_table_index(proxy_id, index);
                std::string data_id;
                std::string child;
                save_child_table(param, proxy_id, table, index, rows.data(), rows.size(), data_id,
                                 child);
                DM_LOG(trace) << "make_select_data_table(" << proxy_id
                              << "): => data_id=" << data_id;
                response->set_string("proxy_id", child);
                response->set_string("data_id", data_id);
            }
            response->set_int("length", static_cast<int64_t>(rows.size()));
            DM_LOG(trace) << "### get selected as table  proxy_id=" << proxy_id
                          << " row_num=" << rows.size();
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_select_data_as_table)

}  // namespace qel::dm::rpcf
