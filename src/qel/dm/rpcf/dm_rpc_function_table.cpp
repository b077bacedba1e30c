#include "qel/dm/rpcf/dm_rpc_function_table.h"

#include <unordered_map>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::rpcf {

// One row per request type, in registration order. OP names the operation class (its source
// defines the factory with DM_RPC_FUNCTION_FACTORY), the line that its error log lines name and
// the cost class (dm_rpc_cost); NONE is a type whose operation is not written yet and is answered
// as an unknown type.
//
// Heavy: what reads every row of a table or list - statistics, hit tests, category counts,
// selections - or writes a derived table or proxy from them, and what computes a proxy's row
// list: get_data and get_filter_count run the proxy's filters and sort (filter_data_by and
// sort_data_by only store the conditions and drop the kept lists), unless the list is kept, which
// is not known before the request runs; so a page of a kept list waits for a heavy place too.
// The selection reads (get_select_data, get_select_data_count, get_select_data_state) likewise
// compute the selection unless it is kept. Light: echo, sessions, proxies created or deleted,
// conditions stored or cleared, tables registered or described, associated data, cell
// properties.
// clang-format off
#define DM_RPC_FUNCTION_ROWS(OP, NONE)                      \
    OP("sync_echo", 1, dm_sync_echo, 46, waiting)                                 \
    OP("async_echo", 2, dm_async_echo, 49, waiting)                               \
    OP("calc_boxplot_data_by", 4, dm_calc_boxplot_data_by, 195, heavy)             \
    OP("calc_histogram_data_by", 5, dm_calc_histogram_data_by, 203, heavy)        \
    OP("calc_min_max_by", 6, dm_calc_min_max_by, 106, heavy)                      \
    OP("clear_filter", 7, dm_clear_filter, 39, light)                             \
    OP("clear_select", 8, dm_clear_select, 41, light)                             \
    OP("clear_sort", 9, dm_clear_sort, 41, light)                                 \
    OP("create_proxy", 10, dm_create_proxy, 46, light)                            \
    OP("delete_proxy", 11, dm_delete_proxy, 41, light)                            \
    OP("filter_data_by", 12, dm_filter_data_by, 89, light)                        \
    OP("get_column_names", 13, dm_get_column_names, 61, light)                    \
    OP("get_column_types", 14, dm_get_column_types, 61, light)                    \
    OP("get_column_types_by_names", 15, dm_get_column_types_by_names, 64, light)  \
    OP("get_data", 16, dm_get_data, 89, heavy)                                    \
    OP("get_filter_count", 17, dm_get_filter_count, 34, heavy)                    \
    OP("get_assoc_data", 18, dm_get_assoc_data, 37, light)                        \
    OP("get_select_data", 19, dm_get_select_data, 102, heavy)                     \
    OP("get_select_data_as_table", 20, dm_get_select_data_as_table, 74, heavy)   \
    OP("get_select_data_count", 21, dm_get_select_data_count, 46, heavy)          \
    OP("get_select_data_state", 22, dm_get_select_data_state, 74, heavy)          \
    OP("get_table_id", 23, dm_get_table_id, 35, light)                            \
    OP("get_table_info", 24, dm_get_table_info, 40, light)                        \
    OP("hit_test_async", 25, dm_hit_test_async, 68, heavy)                        \
    OP("hit_test_sync", 26, dm_hit_test_sync, 68, heavy)                          \
    OP("make_sub_data_proxy_by_key", 27, dm_make_sub_data_proxy_by_key, 95, heavy) \
    OP("register_assoc_data", 28, dm_register_assoc_data, 32, light)              \
    OP("register_table", 29, dm_register_table, 35, light)                        \
    OP("select_data_by", 30, dm_select_data_by, 97, heavy)                        \
    OP("sort_data_by", 31, dm_sort_data_by, 87, light)                            \
    OP("unregister_assoc_data", 32, dm_unregister_assoc_data, 43, light)          \
    OP("unregister_table", 33, dm_unregister_table, 43, light)                    \
    OP("update_assoc_data", 34, dm_update_assoc_data, 51, light)                  \
    OP("calc_summary_data_by_key", 35, dm_calc_summary_data_by_key, 233, heavy)  \
    OP("delete_session", 55, dm_delete_session, 30, light)                        \
    OP("get_proxy_table_id", 36, dm_get_proxy_table_id, 37, light)                \
    OP("make_merged_proxy_by_key", 37, dm_make_merged_proxy_by_key, 70, heavy)   \
    OP("make_stacked_proxy_by_key", 38, dm_make_stacked_proxy_by_key, 684, heavy) \
    OP("set_cell_property_data", 39, dm_set_cell_property_data, 82, light)        \
    OP("get_cell_property_data", 40, dm_get_cell_property_data, 73, light)        \
    OP("delete_cell_property_data", 41, dm_delete_cell_property_data, 65, light)  \
    OP("get_category_value_nums", 42, dm_get_category_value_nums, 51, heavy)      \
    OP("get_table_type", 53, dm_get_table_type, 60, light)                        \
    OP("start_session", 54, dm_start_session, 35, light)                          \
    OP("make_brush_index", 56, dm_make_brush_index, 17, heavy)                    \
    OP("get_brush_counts", 57, dm_get_brush_counts, 21, heavy)                    \
    OP("calc_statistics_by", 58, dm_calc_statistics_by, 171, heavy)                \
    OP("get_column_metadata", 59, dm_get_column_metadata, 70, light)
// clang-format on

// The requests that concern the connection rather than the data (no operation, no number).
// clang-format off
#define DM_RPC_BUILTIN_ROWS(BUILTIN)                                        \
    BUILTIN("shutdown_server", dm_rpc_builtin::shutdown_server)         \
    BUILTIN("register_at_session", dm_rpc_builtin::register_at_session) \
    BUILTIN("unregister_at_session", dm_rpc_builtin::unregister_at_session)
// clang-format on

#define DM_RPC_DECLARE_FACTORY(type, number, class_name, line, cost) \
    std::unique_ptr<dm_rpc_function> create_##class_name();
#define DM_RPC_NO_FACTORY(type, number)
// Declares a factory for each OP row, so that the rows below can take its address: OP("sync_echo",
// 1, dm_sync_echo, 46) gives create_dm_sync_echo(). The declarations stand outside the unnamed
// namespace because the definitions are in the operations' own sources; inside it they would name
// different, file-local functions.
DM_RPC_FUNCTION_ROWS(DM_RPC_DECLARE_FACTORY, DM_RPC_NO_FACTORY)
#undef DM_RPC_DECLARE_FACTORY
#undef DM_RPC_NO_FACTORY

namespace {

#define DM_RPC_ROW(type, number, class_name, line, cost) \
    {type,                                               \
     number,                                             \
     &create_##class_name,                               \
     #class_name,                                        \
     line,                                               \
     dm_rpc_builtin::none,                               \
     dm_rpc_cost::cost},
#define DM_RPC_EMPTY_ROW(type, number) \
    {type, number, nullptr, "", 0, dm_rpc_builtin::none, dm_rpc_cost::light},
const std::vector<dm_rpc_function_row> all_rows = {
    DM_RPC_FUNCTION_ROWS(DM_RPC_ROW, DM_RPC_EMPTY_ROW)};
#undef DM_RPC_ROW
#undef DM_RPC_EMPTY_ROW

#define DM_RPC_BUILTIN_ROW(type, builtin) {type, 0, nullptr, "", 0, builtin, dm_rpc_cost::light},
const std::vector<dm_rpc_function_row> all_builtin_rows = {DM_RPC_BUILTIN_ROWS(DM_RPC_BUILTIN_ROW)};
#undef DM_RPC_BUILTIN_ROW

// Lookups share table_lock; build and clear take it alone.
util::dm_shared_mutex table_lock;
// The keys are views of the request_type literals, which live as long as the program, so no text
// is copied. The values point into the two row vectors and own nothing.
std::unordered_map<std::string_view, const dm_rpc_function_row*> request_type_table
    GUARDED_BY(table_lock);

}  // namespace

void dm_rpc_function_table::build() {
    util::dm_exclusive_scope guard(table_lock);
    // Tested under the exclusive lock, so that of two threads building at once the second finds
    // the map filled and leaves. emplace keeps an existing entry: if a type stood in two rows, the
    // first would win, and operations go in before built-ins.
    if (!request_type_table.empty()) return;
    for (const auto& row : all_rows) request_type_table.emplace(row.request_type, &row);
    for (const auto& row : all_builtin_rows) request_type_table.emplace(row.request_type, &row);
}

// Empties the index but not the rows, so a later build() can fill it again.
void dm_rpc_function_table::clear() {
    util::dm_exclusive_scope guard(table_lock);
    request_type_table.clear();
}

bool dm_rpc_function_table::is_built() {
    util::dm_shared_scope guard(table_lock);
    return !request_type_table.empty();
}

std::unique_ptr<dm_rpc_function> dm_rpc_function_table::create_function(
    const std::string& request_type) {
    const dm_rpc_function_row* row = nullptr;
    {
        // The lock covers the lookup alone, so a slow factory does not hold up build() or clear().
        // The row stays usable even if clear() comes in between, since it points into a constant
        // vector and not into the map.
        util::dm_shared_scope guard(table_lock);
        auto found = request_type_table.find(request_type);
        if (found != request_type_table.end()) row = found->second;
    }
    if (row == nullptr || row->factory == nullptr) {
        // The type is the client's text: escaped, so that it cannot forge a log record.
        util::raise_logged(util::DM_SYS_REQUEST_IS_INVALID,
                           "unknown request type:", util::log_text(request_type));
    }
    std::unique_ptr<dm_rpc_function> function = row->factory();
    // The operation gets its log position before the caller can run it; for "get_data" that is
    // "dm_get_data" and 89.
    function->set_log_location(row->source, row->log_line);
    return function;
}

dm_rpc_builtin dm_rpc_function_table::builtin_of(std::string_view request_type) {
    // The built-ins are fixed: they are found whether or not the table is built.
    for (const auto& row : all_builtin_rows) {
        if (request_type == row.request_type) return row.builtin;
    }
    return dm_rpc_builtin::none;
}

dm_rpc_cost dm_rpc_function_table::cost_of(std::string_view request_type) {
    // Fixed like the built-ins: a master classes requests without building the table.
    static const std::unordered_map<std::string_view, dm_rpc_cost> costs = [] {
        std::unordered_map<std::string_view, dm_rpc_cost> by_type;
        for (const auto& row : all_rows) by_type.emplace(row.request_type, row.cost);
        return by_type;
    }();
    auto found = costs.find(request_type);
    return found == costs.end() ? dm_rpc_cost::light : found->second;
}

// A result of 0 does not tell a built-in from an unknown type: "shutdown_server" gives 0 like a
// type that is not in the map, while "delete_session" gives 55.
int dm_rpc_function_table::number_of(std::string_view request_type) {
    util::dm_shared_scope guard(table_lock);
    auto found = request_type_table.find(request_type);
    return found == request_type_table.end() ? 0 : found->second->number;
}

const std::vector<dm_rpc_function_row>& dm_rpc_function_table::rows() {
    return all_rows;
}

const std::vector<dm_rpc_function_row>& dm_rpc_function_table::builtin_rows() {
    return all_builtin_rows;
}

}  // namespace qel::dm::rpcf
