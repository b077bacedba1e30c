#include "qel/dm/rpcf/dm_rpc_function_table.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

// One row per request type, in registration order. OP names the operation class (its source
// defines the factory with DM_RPC_FUNCTION_FACTORY); NONE is a type whose operation is not
// written yet and is answered as an unknown type.
// clang-format off
#define DM_RPC_FUNCTION_ROWS(OP, NONE)                  \
    OP("sync_echo", 1, dm_sync_echo)                    \
    OP("async_echo", 2, dm_async_echo)                  \
    NONE("calc_boxplot_data_by", 4)                     \
    NONE("calc_histogram_data_by", 5)                   \
    NONE("calc_min_max_by", 6)                          \
    OP("clear_filter", 7, dm_clear_filter)              \
    NONE("clear_select", 8)                             \
    OP("clear_sort", 9, dm_clear_sort)                  \
    OP("create_proxy", 10, dm_create_proxy)             \
    OP("delete_proxy", 11, dm_delete_proxy)             \
    OP("filter_data_by", 12, dm_filter_data_by)         \
    OP("get_column_names", 13, dm_get_column_names)     \
    OP("get_column_types", 14, dm_get_column_types)     \
    OP("get_column_types_by_names", 15, dm_get_column_types_by_names) \
    OP("get_data", 16, dm_get_data)                     \
    OP("get_filter_count", 17, dm_get_filter_count)     \
    NONE("get_assoc_data", 18)                          \
    NONE("get_select_data", 19)                         \
    NONE("get_select_data_as_table", 20)                \
    NONE("get_select_data_count", 21)                   \
    NONE("get_select_data_state", 22)                   \
    OP("get_table_id", 23, dm_get_table_id)             \
    OP("get_table_info", 24, dm_get_table_info)         \
    NONE("hit_test_async", 25)                          \
    NONE("hit_test_sync", 26)                           \
    NONE("make_sub_data_proxy_by_key", 27)              \
    NONE("register_assoc_data", 28)                     \
    OP("register_table", 29, dm_register_table)         \
    NONE("select_data_by", 30)                          \
    OP("sort_data_by", 31, dm_sort_data_by)             \
    NONE("unregister_assoc_data", 32)                   \
    OP("unregister_table", 33, dm_unregister_table)     \
    NONE("update_assoc_data", 34)                       \
    NONE("calc_summary_data_by_key", 35)                \
    OP("delete_session", 55, dm_delete_session)         \
    OP("get_proxy_table_id", 36, dm_get_proxy_table_id) \
    NONE("make_merged_proxy_by_key", 37)                \
    NONE("make_stacked_proxy_by_key", 38)               \
    NONE("set_cell_property_data", 39)                  \
    NONE("get_cell_property_data", 40)                  \
    NONE("delete_cell_property_data", 41)               \
    OP("get_category_value_nums", 42, dm_get_category_value_nums) \
    OP("get_table_type", 53, dm_get_table_type)         \
    OP("start_session", 54, dm_start_session)
// clang-format on

#define DM_RPC_DECLARE_FACTORY(type, number, class_name) \
    std::unique_ptr<dm_rpc_function> create_##class_name();
#define DM_RPC_NO_FACTORY(type, number)
DM_RPC_FUNCTION_ROWS(DM_RPC_DECLARE_FACTORY, DM_RPC_NO_FACTORY)
#undef DM_RPC_DECLARE_FACTORY
#undef DM_RPC_NO_FACTORY

namespace {

#define DM_RPC_ROW(type, number, class_name) {type, number, &create_##class_name},
#define DM_RPC_EMPTY_ROW(type, number) {type, number, nullptr},
const std::vector<dm_rpc_function_row> all_rows = {
    DM_RPC_FUNCTION_ROWS(DM_RPC_ROW, DM_RPC_EMPTY_ROW)};
#undef DM_RPC_ROW
#undef DM_RPC_EMPTY_ROW

// Guarded by table_lock: lookups share it, build and clear take it alone.
std::shared_mutex table_lock;
std::unordered_map<std::string_view, const dm_rpc_function_row*> request_type_table;

}  // namespace

void dm_rpc_function_table::build() {
    std::unique_lock<std::shared_mutex> guard(table_lock);
    if (!request_type_table.empty()) return;
    for (const auto& row : all_rows) request_type_table.emplace(row.request_type, &row);
}

void dm_rpc_function_table::clear() {
    std::unique_lock<std::shared_mutex> guard(table_lock);
    request_type_table.clear();
}

bool dm_rpc_function_table::is_built() {
    std::shared_lock<std::shared_mutex> guard(table_lock);
    return !request_type_table.empty();
}

std::unique_ptr<dm_rpc_function> dm_rpc_function_table::create_function(
    const std::string& request_type) {
    dm_rpc_function_factory factory = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(table_lock);
        auto found = request_type_table.find(request_type);
        if (found != request_type_table.end()) factory = found->second->factory;
    }
    if (factory == nullptr) {
        DM_LOG(error) << "unknown request type:" << request_type;
        throw util::dm_exception(util::DM_SYS_REQUEST_IS_INVALID, request_type);
    }
    return factory();
}

int dm_rpc_function_table::number_of(std::string_view request_type) {
    std::shared_lock<std::shared_mutex> guard(table_lock);
    auto found = request_type_table.find(request_type);
    return found == request_type_table.end() ? 0 : found->second->number;
}

const std::vector<dm_rpc_function_row>& dm_rpc_function_table::rows() {
    return all_rows;
}

}  // namespace qel::dm::rpcf
