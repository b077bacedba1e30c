// "make_stacked_proxy_by_key": from the proxy's row list, two tables of the same shape for
// stacked charts: "above" and "below", each with the key columns copied as they are and then one
// real column per target column holding the part of each value above (or below) "base_value"
// (default 0). "method" ("cumulate", "stack", "cumulate_stack"; any other text: none) and
// "is_normalize" (default false) transform the target columns (dm_stacked_values.h). Both tables
// are saved and opened as new root proxies for the request's session. Event "calculated" naming
// the proxy, with "above" and "below": {"data_id", "proxy_id"} each.
//
// Target columns must be integer or real columns (else DM_RPC_COLUMN_TYPE_IS_INVALID, before
// anything is built). Columns are read in batches.
#include <algorithm>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_copier.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/processor/dm_stacked_values.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

using processor::accumulator::batch_rows;

std::vector<std::string> string_list(util::dm_assoc_node& node, const char* key) {
    util::dm_assoc_array* array = node.get_array(key);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < array->size(); ++i) out.push_back(array->get_string(i));
    return out;
}

double optional_real(util::dm_assoc_node& node, const char* key, double absent) {
    return node.has_key(key) ? node.get_number(key) : absent;
}

bool optional_bool(util::dm_assoc_node& node, const char* key, bool absent) {
    if (!node.has_key(key)) return absent;
    if (node.get_type(key) != util::bool_value) {
        throw util::dm_exception(util::DM_JSON_NO_REQUIRED_BOOL, std::string("key=") + key);
    }
    return node.get_bool(key);
}

}  // namespace

class dm_make_stacked_proxy_by_key : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "calculated");
            util::dm_assoc_node& request = *param.get_request_node()->get_node("request_param");
            const std::string proxy_id = request.get_string("proxy_id");
            DM_LOG(trace) << "proxy_id: " << util::log_text(proxy_id);
            const std::string method = request.get_string("method");
            DM_LOG(trace) << "method_name: " << util::log_text(method);
            const double base = optional_real(request, "base_value", 0);
            DM_LOG(trace) << "base_value: " << base;
            const bool normalize = optional_bool(request, "is_normalize", false);
            DM_LOG(trace) << "is_normalize: " << (normalize ? 1 : 0);
            const std::vector<std::string> key_names = string_list(request, "key_column_names");
            const std::vector<std::string> target_names =
                string_list(request, "target_column_names");
            add_event_proxy_id(proxy_id, param);

            processor::dm_ref_table view(proxy_table_id(proxy_id));
            std::vector<size_t> key_columns;
            for (const std::string& name : key_names) {
                int type = 0;
                key_columns.push_back(find_column(view, name, type));
            }
            std::vector<size_t> target_columns;
            std::vector<int> target_types;
            for (const std::string& name : target_names) {
                int type = 0;
                target_columns.push_back(find_column(view, name, type));
                target_types.push_back(type);
                if (!processor::accumulator::is_numeric(type)) {
                    util::raise_logged(util::DM_RPC_COLUMN_TYPE_IS_INVALID, "",
                                       "column_type != double column name=" + util::log_text(name));
                }
            }

            processor::dm_row_list list;
            processor::load_row_list(proxy_id, list);
            const size_t n = list.size();
            volatile_data::dm_volatile_table above;
            volatile_data::dm_volatile_table below;
            processor::dm_row_copier copier(view, key_columns);
            copier.add_columns(above);
            std::vector<std::vector<double>> above_values(target_names.size(),
                                                          std::vector<double>(n));
            std::vector<std::vector<double>> below_values(target_names.size(),
                                                          std::vector<double>(n));
            size_t buf[batch_rows];
            double values[batch_rows];
            uint8_t present[batch_rows];
            for (size_t b = 0; b < n; b += batch_rows) {
                const size_t m = std::min(batch_rows, n - b);
                const size_t* rows = list.batch(b, m, buf);
                // The key cells, once into each table (one category lookup per table).
                copier.append_rows(rows, m, above);
                for (size_t t = 0; t < target_columns.size(); ++t) {
                    processor::accumulator::read_numeric_batch(
                        view, target_columns[t], target_types[t], rows, m, values, present);
                    for (size_t i = 0; i < m; ++i) {
                        processor::split_at_base(values[i], present[i] != 0, base,
                                                 above_values[t][b + i], below_values[t][b + i]);
                    }
                }
            }
            // The copier maps category texts per destination table, so below is filled in a
            // pass of its own.
            copier.add_columns(below);
            for (size_t b = 0; b < n; b += batch_rows) {
                const size_t m = std::min(batch_rows, n - b);
                copier.append_rows(list.batch(b, m, buf), m, below);
            }
            list.rows = {};
            processor::transform_stacked(method, base, normalize, above_values, below_values);
            for (size_t t = 0; t < target_names.size(); ++t) {
                above.add_column(table::double_t, target_names[t]);
                below.add_column(table::double_t, target_names[t]);
                fill(*above.get_column(above.get_column_num() - 1), above_values[t]);
                above_values[t] = {};
                fill(*below.get_column(below.get_column_num() - 1), below_values[t]);
                below_values[t] = {};
            }

            std::string url;
            std::string above_id;
            std::string below_id;
            processor::save_derived_table(above, request_session_id(param), url, above_id);
            processor::save_derived_table(below, request_session_id(param), url, below_id);
            const std::string above_proxy = open_result_proxy(param, above_id);
            const std::string below_proxy = open_result_proxy(param, below_id);
            util::dm_assoc_node* event = param.get_event_response_param();
            util::dm_assoc_node* a = event->add_node("above");
            a->set_string("data_id", above_id);
            a->set_string("proxy_id", above_proxy);
            util::dm_assoc_node* b = event->add_node("below");
            b->set_string("data_id", below_id);
            b->set_string("proxy_id", below_proxy);
        });
    }

  private:
    static void fill(volatile_data::dm_volatile_column& column, const std::vector<double>& values) {
        column.reserve_more(values.size());
        for (double v : values) column.append_double(v);
    }
};

DM_RPC_FUNCTION_FACTORY(dm_make_stacked_proxy_by_key)

}  // namespace qel::dm::rpcf
