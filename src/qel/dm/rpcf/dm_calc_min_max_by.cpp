// "calc_min_max_by": the sum, minimum and maximum of the present values of an int_t or double_t
// column over the proxy's row list, as a one-row table ("sum", "min", "max", all double_t) saved
// as a derived table and opened as a new proxy for the request's session. A value that does not
// exist (no present value in the rows) is written as a missing cell. Event "calculated" with the
// proxy.
#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

class dm_calc_min_max_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            using volatile_data::dm_volatile_column;
            const std::string proxy_id = start_calculated_event(param);
            const std::string column_name =
                param.get_request_node()->get_node("request_param")->get_string("column_name");
            DM_LOG(trace) << "column_name:" << util::log_text(column_name);

            size_t col = 0;
            {
                processor::dm_ref_table view(proxy_table_id(proxy_id));
                col = view.get_column_index(column_name);
            }
            processor::accumulator::dm_basic_aggregate_accumulator acc(col);
            processor::dm_aggregator(proxy_id).aggregate({&acc});

            volatile_data::dm_volatile_table result;
            result.add_column(table::double_t, "sum");
            result.add_column(table::double_t, "min");
            result.add_column(table::double_t, "max");
            const double missing = dm_volatile_column::kMissingDouble;
            result.get_column(0)->append_double(acc.has_sum ? acc.sum : missing);
            result.get_column(1)->append_double(acc.has_min ? acc.min : missing);
            result.get_column(2)->append_double(acc.has_max ? acc.max : missing);

            std::string url;
            std::string data_id;
            processor::save_derived_table(result, request_session_id(param), url, data_id);
            DM_LOG(trace) << "result_resource_url:" << util::log_text(url);
            const std::string new_proxy = open_result_proxy(param, data_id);
            util::dm_assoc_node* response = param.get_response_param();
            response->set_string("proxy_id", new_proxy);
            response->set_string("data_id", data_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_calc_min_max_by)

}  // namespace qel::dm::rpcf
