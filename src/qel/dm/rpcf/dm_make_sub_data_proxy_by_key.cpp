// "make_sub_data_proxy_by_key": splits the proxy's row list (filtered and sorted, no window) into
// groups by the values of "column_names" and copies each group's rows, with every column of the
// proxy's table, into a derived table of its own, on which a child proxy of the requesting proxy
// is opened for the request's session. Groups come in the order in which their key first occurs
// in the list, each group's rows in list order. Event "calculated" with the requesting proxy and
// then the new ones; its "response_param" holds "proxy_ids" and "data_ids" (group order) and
// "keys": per new proxy id the group's key values ("key_column_values": integer, real or text per
// key column; null for a missing integer or real).
//
// Keys compare as dm_group_index compares them (category texts by hash and then by bytes, so two
// texts never share a group; both missing reals one key; a NaN key equals nothing: every row with
// a NaN key has a group of its own). No key columns put every row into one group.
// Key column names are resolved before anything is read, so an unknown one fails even when the
// list is empty.
//
// Groups are found through a hash map; the tables are built and written one group at a time, so
// only one group's copy of the cells is held at once. A failure removes the groups written
// before it (dm_derived_outputs). With "sub_table_max_groups" set, a split that makes more groups
// is refused with DM_RPC_PARAMETER_IS_INVALID "sub_table_max_groups=<limit> groups=<more than
// it>" as soon as the grouping passes the limit, before anything is written.
#include <cmath>
#include <optional>

#include "qel/dm/processor/accumulator/dm_basic_classify_accumulator.h"
#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_copier.h"
#include "qel/dm/rpcf/dm_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::rpcf {

namespace {

using processor::accumulator::batch_rows;

void append_key_values(table::dm_table& view, const std::vector<size_t>& key_columns,
                       const std::vector<int>& key_types, size_t row,
                       util::dm_assoc_array& values) {
    for (size_t k = 0; k < key_columns.size(); ++k) {
        const size_t col = key_columns[k];
        switch (key_types[k]) {
            case table::int_t: {
                int64_t v = 0;
                if (view.get_int(row, col, v)) {
                    values.append_int(v);
                } else {
                    values.append_null();
                }
                break;
            }
            case table::double_t: {
                double v = 0;
                if (view.get_double(row, col, v) && std::isfinite(v)) {
                    values.append_real(v);
                } else {
                    values.append_null();
                }
                break;
            }
            case table::category_t: {
                std::string text;
                view.get_category_value(row, col, text);
                values.append_string(text);
                break;
            }
            default:
                values.append_null();
                break;
        }
    }
}

}  // namespace

class dm_make_sub_data_proxy_by_key : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = start_calculated_event(param);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* names = request->get_array("column_names");
            processor::dm_ref_table view(proxy_table_id(proxy_id));
            std::vector<size_t> key_columns;
            std::vector<int> key_types;
            for (uint32_t i = 0; i < names->size(); ++i) {
                int type = 0;
                key_columns.push_back(find_column(view, names->get_string(i), type));
                key_types.push_back(type);
            }

            // Each row's group, then the rows of each group in list order.
            processor::dm_row_list list;
            processor::load_row_list(proxy_id, list);
            const size_t n = list.size();
            processor::accumulator::dm_group_index index(key_columns, key_types, nullptr);
            std::vector<uint32_t> group_of(n);
            size_t buf[batch_rows];
            const std::optional<uint64_t> max_groups =
                util::dm_server_state::get_sub_table_max_groups();
            for (size_t b = 0; b < n; b += batch_rows) {
                const size_t m = std::min(batch_rows, n - b);
                index.assign(view, list.batch(b, m, buf), m, group_of.data() + b);
                if (max_groups && index.group_num() > *max_groups) {
                    throw util::dm_exception(util::DM_RPC_PARAMETER_IS_INVALID,
                                             "sub_table_max_groups=" + std::to_string(*max_groups) +
                                                 " groups=" + std::to_string(index.group_num()));
                }
            }
            const size_t groups = index.group_num();
            std::vector<size_t> start(groups + 1, 0);
            for (uint32_t g : group_of) ++start[g + 1];
            for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
            std::vector<size_t> rows(n);
            {
                std::vector<size_t> next(start.begin(), start.end() - 1);
                for (size_t b = 0; b < n; b += batch_rows) {
                    const size_t m = std::min(batch_rows, n - b);
                    const size_t* p = list.batch(b, m, buf);
                    for (size_t i = 0; i < m; ++i) rows[next[group_of[b + i]]++] = p[i];
                }
            }
            group_of = {};
            list.rows = {};

            std::vector<size_t> table_index;
            load_proxy_table_index(proxy_id, table_index);
            processor::dm_row_copier copier(view);
            util::dm_assoc_node* event = param.get_event_response_param();
            util::dm_assoc_array* proxy_ids = event->add_array("proxy_ids");
            util::dm_assoc_array* data_ids = event->add_array("data_ids");
            util::dm_assoc_node* keys = event->add_node("keys");
            std::vector<std::string> new_ids;
            for (size_t g = 0; g < groups; ++g) {
                volatile_data::dm_volatile_table table;
                copier.add_columns(table);
                util::dm_assoc_array* values =
                    table.get_document_root()->add_array("key_column_values");
                append_key_values(view, key_columns, key_types, index.first_rows()[g], *values);
                const size_t* group_rows = rows.data() + start[g];
                const size_t count = start[g + 1] - start[g];
                copier.append_rows(group_rows, count, table);
                std::string data_id;
                std::string child;
                save_child_table(param, proxy_id, table, table_index, group_rows, count, data_id,
                                 child);
                proxy_ids->append_string(child);
                new_ids.push_back(child);
                data_ids->append_string(data_id);
                keys->set_array(child, values);
                DM_LOG(trace) << "make_sub_data_proxy_by_key(" << proxy_id
                              << "): => proxy_id=" << child << " data_id=" << data_id
                              << " row_num=" << count;
            }
            // The new ids are fresh, so they are appended without the duplicate check of
            // add_event_proxy_id, which would cost groups x groups.
            util::dm_assoc_array* event_ids = param.get_event_node()->get_array("proxy_ids");
            for (const std::string& id : new_ids) event_ids->append_string(id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_make_sub_data_proxy_by_key)

}  // namespace qel::dm::rpcf
