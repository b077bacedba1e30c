// "calc_boxplot_data_by": the box plot of an int_t or double_t column over the proxy's row list:
// quartiles, whiskers and the outliers below and above the fences, as three derived tables
// opened as new proxies for the request's session (box, lower outliers, upper outliers).
//
// The present values are taken in list order (NaN values are left out like missing cells: they
// have no place on an axis). With one value v every statistic is v and there are no outliers.
// Otherwise q2 is the median; the lower half is the values up to the median, the upper half
// those from it (both include the middle value when their number is odd); q1 and q3 are the
// medians of the halves (for int_t columns the mean of two values adds them as 64-bit integers
// and halves the sum as a double). The fences lie 1.5 (q3 - q1) below q1 and above q3; values at
// or beyond a fence are outliers (lower ones ascending, upper ones descending); whisker_min and
// whisker_max are the values nearest to the fences strictly inside them. When no value lies
// strictly inside a fence (only possible when q1 = q3 and every value on that side is an
// outlier), the whisker is the box's edge (q1, q3), a whisker of length zero.
//
// Failures: a non-numeric column DM_RPC_COLUMN_FOR_BOXPLOT_IS_NOT_NUMERICAL, an empty row list
// DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY (message: the proxy id), no present value
// DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY. Tables saved before a failure stay registered.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "qel/dm/processor/accumulator/dm_box_plot.h"
#include "qel/dm/processor/accumulator/dm_value_collector.h"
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

using processor::accumulator::box_plot;
using processor::accumulator::box_result;

template <typename T>
void append_value(volatile_data::dm_volatile_column& c, T v) {
    if constexpr (std::is_integral_v<T>) {
        c.append_int(v);
    } else {
        c.append_double(v);
    }
}

template <typename T>
void build_tables(box_result<T>& r, int type, volatile_data::dm_volatile_table& box,
                  volatile_data::dm_volatile_table& lower,
                  volatile_data::dm_volatile_table& upper) {
    box.add_column(table::double_t, "q1");
    box.add_column(table::double_t, "q2");
    box.add_column(table::double_t, "q3");
    box.add_column(type, "whisker_min");
    box.add_column(type, "whisker_max");
    box.get_column(0)->append_double(r.q1);
    box.get_column(1)->append_double(r.q2);
    box.get_column(2)->append_double(r.q3);
    append_value(*box.get_column(3), r.whisker_min);
    append_value(*box.get_column(4), r.whisker_max);
    lower.add_column(type, "outlier");
    for (T v : r.lower) append_value(*lower.get_column(0), v);
    upper.add_column(type, "outlier");
    for (T v : r.upper) append_value(*upper.get_column(0), v);
}

}  // namespace

class dm_calc_boxplot_data_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = start_calculated_event(param);
            const std::string column_name =
                param.get_request_node()->get_node("request_param")->get_string("column_name");
            processor::dm_ref_table view(proxy_table_id(proxy_id));
            int type = 0;
            const size_t col = find_column(view, column_name, type);
            if (type != table::int_t && type != table::double_t) {
                DM_LOG(error) << "cannot calc boxplot for non numerical column:"
                              << util::log_text(column_name)
                              << util::log_location("rpcf", "dm_calc_boxplot_data_by", 54);
                throw util::dm_exception(util::DM_RPC_COLUMN_FOR_BOXPLOT_IS_NOT_NUMERICAL);
            }
            processor::dm_row_list rows;
            processor::load_row_list(proxy_id, rows);
            if (rows.size() == 0) {
                DM_LOG(error) << "fail to calc boxplot: cannot calc for empty set";
                throw util::dm_exception(util::DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY, proxy_id);
            }

            volatile_data::dm_volatile_table box, lower, upper;
            if (type == table::int_t) {
                box_result<int64_t> r = box_of<int64_t>(proxy_id, col, rows);
                build_tables(r, type, box, lower, upper);
            } else {
                box_result<double> r = box_of<double>(proxy_id, col, rows);
                build_tables(r, type, box, lower, upper);
            }

            std::string url, box_id, lower_id, upper_id;
            processor::save_derived_table(box, request_session_id(param), url, box_id);
            processor::save_derived_table(lower, request_session_id(param), url, lower_id);
            processor::save_derived_table(upper, request_session_id(param), url, upper_id);
            util::dm_assoc_node* response = param.get_response_param();
            response->set_string("data_id", box_id);
            response->set_string("proxy_id", open_result_proxy(param, box_id));
            response->set_string("outlier_min_data_id", lower_id);
            response->set_string("outlier_min_proxy_id", open_result_proxy(param, lower_id));
            response->set_string("outlier_max_data_id", upper_id);
            response->set_string("outlier_max_proxy_id", open_result_proxy(param, upper_id));
        });
    }

  private:
    // The box of the present values (NaN left out) of the rows; fails when there are none. The
    // row list is let go once the values are collected.
    template <typename T>
    static box_result<T> box_of(const std::string& proxy_id, size_t col,
                                processor::dm_row_list& rows) {
        processor::accumulator::dm_value_collector<T> collector(col);
        processor::dm_aggregator(proxy_id, &rows).aggregate({&collector});
        rows.rows = {};
        const std::span<T> values = collector.collected();
        if (values.empty()) {
            DM_LOG(error) << "cannot calc boxplot for empty set";
            throw util::dm_exception(util::DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY);
        }
        return box_plot(values);
    }
};

DM_RPC_FUNCTION_FACTORY(dm_calc_boxplot_data_by)

}  // namespace qel::dm::rpcf
