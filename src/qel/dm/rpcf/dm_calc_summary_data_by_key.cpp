// "calc_summary_data_by_key": groups the rows of the proxy's row list by the values of
// "key_column_names" (dm_group_index: groups in the order their key first occurs, category texts
// compared by hash and then by bytes, a NaN key equal to nothing, so that each row with one is a
// group of its own) and computes, per group, over "target_column_name": count, count_rate,
// count_accumulated_rate, sum, sum_rate, sum_accumulated_rate, average, variance (of the
// population) and standard_deviation. The result table holds one column per key column (named
// and typed like it, the value of the group's first row: a NaN group's key is its NaN, a missing
// key cell stays missing) and then the nine statistics, one row per group; it is saved as a
// derived table and opened as a new proxy for the request's session. Answer: "proxy_id",
// "data_id" and "columns". Event "calculated" with the proxy.
//
// Every row counts; a missing target cell adds 0 to the sums; a target of a type other than int_t
// and double_t has sums 0. Rates divide by the totals with the floating-point rules (a zero total
// sum gives infinite or NaN sum rates). Key columns of other types than int_t, double_t and
// category_t give a double_t column without values.
//
// Only the key and target columns are read, in batches; the memory grows with the number of
// groups, not with the rows. An int_t target's rows are split over the engine's threads while
// its sums stay exact (dm_summary_accumulator), so the answer is the same bits on any number of
// threads.
#include <cmath>
#include <cstdint>
#include <memory>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/accumulator/dm_summary_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

namespace {

using processor::accumulator::batch_rows;
using volatile_data::dm_volatile_column;

void append_key_values(table::dm_table& view, size_t col, int type,
                       const std::vector<size_t>& first_rows, dm_volatile_column& out) {
    const size_t n = first_rows.size();
    if (type == table::int_t || type == table::double_t) {
        std::vector<int64_t> ints(type == table::int_t ? n : 0);
        std::vector<double> reals(type == table::double_t ? n : 0);
        std::vector<uint8_t> present(n);
        for (size_t b = 0; b < n; b += batch_rows) {
            const size_t m = std::min(batch_rows, n - b);
            if (type == table::int_t) {
                view.read_int64_at(col, first_rows.data() + b, m, ints.data() + b,
                                   present.data() + b);
            } else {
                view.read_double_at(col, first_rows.data() + b, m, reals.data() + b,
                                    present.data() + b);
            }
        }
        for (size_t g = 0; g < n; ++g) {
            if (type == table::int_t) {
                out.append_int(present[g] ? ints[g] : dm_volatile_column::kMissingInt);
            } else {
                out.append_double(present[g] ? reals[g] : dm_volatile_column::kMissingDouble);
            }
        }
    } else if (type == table::category_t) {
        std::string text;
        for (size_t row : first_rows) {
            view.get_category_value(row, col, text);
            out.append_category(text);
        }
    } else {
        for (size_t g = 0; g < n; ++g) out.append_double(dm_volatile_column::kMissingDouble);
    }
}

}  // namespace

class dm_calc_summary_data_by_key : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = start_calculated_event(param);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* key_names = request->get_array("key_column_names");
            processor::dm_ref_table view(proxy_table_id(proxy_id));
            std::vector<std::string> names;
            std::vector<size_t> key_columns;
            std::vector<int> key_types;
            for (uint32_t i = 0; i < key_names->size(); ++i) {
                names.push_back(key_names->get_string(i));
                int type = 0;
                key_columns.push_back(find_column(view, names.back(), type));
                key_types.push_back(type);
            }
            int target_type = 0;
            const size_t target =
                find_column(view, request->get_string("target_column_name"), target_type);

            processor::dm_row_list rows;
            processor::load_row_list(proxy_id, rows);
            // An int_t target's sums are exact, and the same in any order, below 2^53: its rows
            // are split over the engine's threads. Other targets are summed in row order.
            const bool split = target_type == table::int_t;
            auto summarize = [&](bool parallel) {
                auto summary = std::make_unique<processor::accumulator::dm_summary_accumulator>(
                    key_columns, key_types, target, target_type, parallel,
                    processor::open_proxy_table(proxy_id));
                processor::dm_aggregator aggregator(proxy_id, &rows);
                if (!parallel) aggregator.set_min_rows_per_thread(SIZE_MAX);
                aggregator.aggregate({summary.get()});
                return summary;
            };
            std::unique_ptr<processor::accumulator::dm_summary_accumulator> summary;
            if (split) {
                try {
                    summary = summarize(true);
                } catch (const processor::accumulator::dm_summary_inexact&) {
                }
            }
            if (!summary) summary = summarize(false);
            rows = {};
            const std::vector<processor::accumulator::dm_summary_group>& stats = summary->groups();

            volatile_data::dm_volatile_table result;
            for (size_t k = 0; k < names.size(); ++k) {
                const int type = key_types[k] == table::int_t || key_types[k] == table::double_t ||
                                         key_types[k] == table::category_t
                                     ? key_types[k]
                                     : table::double_t;
                result.add_column(type, names[k]);
                append_key_values(view, key_columns[k], key_types[k], summary->first_rows(),
                                  *result.get_column(k));
            }
            const size_t first_stat = names.size();
            static const char* const stat_names[] = {
                "count",   "count_rate", "count_accumulated_rate",
                "sum",     "sum_rate",   "sum_accumulated_rate",
                "average", "variance",   "standard_deviation"};
            for (const char* name : stat_names) {
                result.add_column(name == stat_names[0] ? table::int_t : table::double_t, name);
            }
            uint64_t total_count = 0;
            double total_sum = 0;
            for (const processor::accumulator::dm_summary_group& s : stats) {
                if (s.count == 0)
                    throw util::dm_exception(util::DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY);
                total_count += s.count;
                total_sum += s.sum;
            }
            double count_accumulated = 0;
            double sum_accumulated = 0;
            for (const processor::accumulator::dm_summary_group& s : stats) {
                const double count = static_cast<double>(s.count);
                const double count_rate = 100.0 * count / static_cast<double>(total_count);
                const double sum_rate = 100.0 * s.sum / total_sum;
                count_accumulated += count_rate;
                sum_accumulated += sum_rate;
                const double average = s.sum / count;
                const double variance = s.sum_of_squares / count - average * average;
                const double cells[] = {count_rate, count_accumulated,  s.sum,
                                        sum_rate,   sum_accumulated,    average,
                                        variance,   std::sqrt(variance)};
                result.get_column(first_stat)->append_int(static_cast<int64_t>(s.count));
                for (size_t c = 0; c < 8; ++c) {
                    result.get_column(first_stat + 1 + c)->append_double(cells[c]);
                }
            }

            std::string url;
            std::string data_id;
            processor::save_derived_table(result, request_session_id(param), url, data_id);
            const std::string new_proxy = open_result_proxy(param, data_id);
            util::dm_assoc_node* response = param.get_response_param();
            response->set_string("proxy_id", new_proxy);
            response->set_string("data_id", data_id);
            util::dm_assoc_array* columns = response->add_array("columns");
            for (size_t c = 0; c < result.get_column_num(); ++c) {
                columns->append_string(result.get_column(c)->get_name());
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_calc_summary_data_by_key)

}  // namespace qel::dm::rpcf
