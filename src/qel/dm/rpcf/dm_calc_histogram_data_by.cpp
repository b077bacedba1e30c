// "calc_histogram_data_by": one histogram table per proxy of "proxy_ids", of the column named by
// the same element of "column_names", over the proxy's row list.
//
// "division": {"div_type_id": "by_number", "div_value": k} makes k bins of equal width between
// the smallest and the largest present value over all the proxies (k defaults to
// floor(log2 N) + 1 for N values in all); {"div_type_id": "by_points", "div_value": [reals]}
// takes the reals as the bins' upper bounds. Each table has one row per bin in ascending order:
// "upper_bound", "lower_bound" (the previous bound, for the first bin the smaller of its upper
// bound and the proxy's smallest value), "range" (their difference) as double_t and "count" as
// int_t. Each table is saved as a derived table as soon as it is computed; then a proxy is opened
// on each for the request's session. Answer: "data_ids" and "proxy_ids" in request order. Event
// "calculated" with the input proxies.
//
// Refused with DM_RPC_PARAMETER_IS_INVALID: a "div_type_id" other than the two names, a
// "div_value" below 1 or above max_bins for "by_number", "by_points" without points. Other
// failures: "by_number" without any value DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY, a value above
// the last point DM_RPC_FAILED_AGGREGATION, a non-numeric column ("by_number")
// DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL. Tables saved before a failure stay registered.
#include <cmath>

#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"
#include "qel/dm/processor/accumulator/dm_histogram_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

namespace {

// A bound on the bins of one request: each bin costs a row in every result table.
constexpr int64_t max_bins = 1000000;

[[noreturn]] void fail_division(const std::string& what) {
    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID,
                       "calc_histogram_data_by: ", util::log_text(what));
}

size_t column_of(const std::string& proxy_id, const std::string& name) {
    DM_LOG(trace) << "column_name:" << util::log_text(name);
    processor::dm_ref_table view(proxy_table_id(proxy_id));
    return view.get_column_index(name);
}

}  // namespace

class dm_calc_histogram_data_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            using processor::accumulator::dm_basic_aggregate_accumulator;
            using processor::accumulator::dm_histogram_accumulator;
            param.get_event_node()->set_string("event_type_id", "calculated");
            std::vector<std::string> proxy_ids;
            get_proxy_ids(param, proxy_ids);
            add_event_proxy_ids(proxy_ids, param);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* column_names = request->get_array("column_names");
            util::dm_assoc_node* division = request->get_node("division");
            const std::string div_type = division->get_string("div_type_id");

            std::vector<double> edges;
            processor::dm_row_list single_list;
            if (div_type == "by_number") {
                int64_t bins = 0;
                if (division->has_key("div_value")) {
                    bins = division->get_int("div_value");
                    if (bins < 1 || bins > max_bins) {
                        fail_division("div_value=" + std::to_string(bins));
                    }
                }
                uint64_t total = 0;
                bool has_range = false;
                double lo = 0;
                double hi = 0;
                for (uint32_t i = 0; i < proxy_ids.size(); ++i) {
                    const size_t col = column_of(proxy_ids[i], column_names->get_string(i));
                    dm_basic_aggregate_accumulator acc(col);
                    if (proxy_ids.size() == 1) {
                        // One proxy: its list serves both passes.
                        processor::load_row_list(proxy_ids[0], single_list);
                        processor::dm_aggregator(proxy_ids[0], &single_list).aggregate({&acc});
                    } else {
                        processor::dm_aggregator(proxy_ids[i]).aggregate({&acc});
                    }
                    total += acc.count;
                    if (acc.has_min) {
                        lo = has_range ? std::min(lo, acc.min) : acc.min;
                        hi = has_range ? std::max(hi, acc.max) : acc.max;
                        has_range = true;
                    }
                }
                if (total == 0) {
                    DM_LOG(error) << "fail to calc histgram: cannot calc for empty set";
                    throw util::dm_exception(util::DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY);
                }
                if (bins == 0) {
                    bins = static_cast<int64_t>(
                               std::floor(std::log(static_cast<double>(total)) / std::log(2.0))) +
                           1;
                }
                if (!has_range) {
                    // Only NaN values: no range; the histogram step reports them.
                    lo = hi = 0;
                }
                const double width = (hi - lo) / static_cast<double>(bins);
                double edge = lo;
                for (int64_t j = 0; j + 1 < bins; ++j) {
                    edge += width;
                    edges.push_back(edge);
                }
                edges.push_back(hi);
            } else if (div_type == "by_points") {
                util::dm_assoc_array* points = division->get_array("div_value");
                if (points->size() == 0) fail_division("no div_value");
                for (uint32_t j = 0; j < points->size(); ++j) edges.push_back(points->get_real(j));
            } else {
                fail_division("div_type_id=" + div_type);
            }

            std::vector<std::string> data_ids;
            for (uint32_t i = 0; i < proxy_ids.size(); ++i) {
                const size_t col = column_of(proxy_ids[i], column_names->get_string(i));
                dm_histogram_accumulator acc(edges, col);
                if (single_list.size() != 0 || single_list.all) {
                    processor::dm_aggregator(proxy_ids[i], &single_list).aggregate({&acc});
                } else {
                    processor::dm_aggregator(proxy_ids[i]).aggregate({&acc});
                }
                volatile_data::dm_volatile_table result;
                result.add_column(table::double_t, "upper_bound");
                result.add_column(table::double_t, "lower_bound");
                result.add_column(table::double_t, "range");
                result.add_column(table::int_t, "count");
                for (size_t j = 0; j < acc.edges.size(); ++j) {
                    const double upper = acc.edges[j];
                    const double lower = j == 0 ? acc.min_value : acc.edges[j - 1];
                    result.get_column(0)->append_double(upper);
                    result.get_column(1)->append_double(lower);
                    result.get_column(2)->append_double(upper - lower);
                    result.get_column(3)->append_int(static_cast<int64_t>(acc.counts[j]));
                }
                std::string url;
                std::string data_id;
                processor::save_derived_table(result, request_session_id(param), url, data_id);
                data_ids.push_back(data_id);
            }

            util::dm_assoc_node* response = param.get_response_param();
            util::dm_assoc_array* answer_data_ids = response->add_array("data_ids");
            util::dm_assoc_array* answer_proxy_ids = response->add_array("proxy_ids");
            for (const std::string& data_id : data_ids) {
                answer_data_ids->append_string(data_id);
                answer_proxy_ids->append_string(open_result_proxy(param, data_id));
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_calc_histogram_data_by)

}  // namespace qel::dm::rpcf
