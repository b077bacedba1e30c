#include "qel/dm/server/dm_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "qel/dm/kcf/dm_kcf_column_copy.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_file_mapping.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_signal.h"
#include "qel/dm/processor/dm_brush_index.h"
#include "qel/dm/processor/dm_open_datasource.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_row_list_cache.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/server/dm_log_setup.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_mapped_view_cache.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::server {

util::dm_mutex dm_server::lifecycle_lock_;
dm_server* dm_server::current_ = nullptr;

dm_server::dm_server(const std::string& init_file_url) {
    // Paths are UTF-8 on this platform and reach the file system unchanged, so no path locale
    // is set up here.
    parameters_.load(init_file_url);

    std::string level;
    if (!parameters_.get_log_level(level)) level = default_log_level;
    set_log_level(level);
    std::string file_url;
    if (parameters_.get_log_file_url(file_url)) add_log_file(file_url);
    DM_LOG(info) << "init_file_url=" << init_file_url;
    DM_LOG(info) << "log level=" << level;

    int failed_signal = 0;
    if (!platform::start_termination_signal_thread(&dm_server::terminate_signal_handler,
                                                   failed_signal)) {
        throw util::dm_exception(util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
                                 failed_signal == SIGTERM
                                     ? "fail to register signal handler for SIGTERM"
                                     : "fail to register signal handler for SIGINT");
    }
    // Only now can a signal reach the handler, so this is the first moment it needs the server.
    util::dm_mutex_scope guard(lifecycle_lock_);
    current_ = this;
}

dm_server::~dm_server() {
    util::dm_mutex_scope guard(lifecycle_lock_);
    if (current_ == this) current_ = nullptr;
}

void dm_server::finish() {
    bool run_terminated = false;
    {
        util::dm_mutex_scope guard(lifecycle_lock_);
        if (current_ == this) current_ = nullptr;
        run_terminated = !terminated_;
        terminated_ = true;
    }
    if (!run_terminated) return;
    try {
        terminated();
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to terminate server: " << e.what();
    }
}

void dm_server::terminate_signal_handler(int signal_number) {
    lifecycle_lock_.lock();  // never unlocked: a second caller waits here until the process ends
    DM_LOG(info) << "dm_server::terminate_signal_handler(" << signal_number << ")";
    if (current_ != nullptr && !current_->terminated_) {
        current_->terminated_ = true;
        try {
            current_->terminated();
        } catch (const std::exception& e) {
            DM_LOG(error) << "fail to terminate server: " << e.what();
        }
    }
    platform::exit_process(0);
}

void dm_server::start_up(bool log_server_id) {
    std::string server_id;
    parameters_.get_server_id(server_id);
    if (log_server_id) DM_LOG(info) << "server_id: " << server_id;

    std::int64_t parallel = 0;
    if (parameters_.get_thread_parallel_max_num(parallel)) {
        processor::set_parallel_max_num(parallel > 0 ? static_cast<std::size_t>(parallel) : 0);
    }

    const std::string database_path = parameters_.get_persistent_data_path();
    std::string table_data_url;
    parameters_.get_table_data_url(table_data_url);
    std::string script_url;
    parameters_.get_python_script_url(script_url);  // read, not used

    // Derived tables record their session in the store only when "delete_session" removes them.
    const bool delete_derived = parameters_.delete_derived_tables_with_session();
    persistent::dm_persistent_data_manager::initialize(database_path, delete_derived);
    // Column files of 1 MiB and more stay mapped between requests, up to half the memory free at
    // start: their pages belong to the page cache, so this bounds address space and page tables,
    // not memory taken from others.
    util::mapped_view_cache::set_limits(
        platform::file_mapping_services().available_physical_memory() / 2, 64, uint64_t{1} << 20);
    // Computed row lists stay in memory between requests, up to an eighth of the memory free at
    // start unless the initialization file says otherwise.
    int64_t row_list_bytes = 0;
    if (!parameters_.row_list_cache_max_bytes(row_list_bytes)) {
        row_list_bytes =
            static_cast<int64_t>(platform::file_mapping_services().available_physical_memory() / 8);
    }
    processor::row_list_cache::set_max_bytes(static_cast<uint64_t>(row_list_bytes));
    DM_LOG(debug) << "row_list_cache_max_bytes: " << row_list_bytes;
    // Columns of column files of 32 MiB and more are copied out of their records by the first
    // scan and read contiguously afterwards, up to another eighth of the memory free at start
    // unless the initialization file says otherwise. Smaller files stay in the processor caches,
    // where reading the records costs no more than reading a copy.
    int64_t column_copy_bytes = 0;
    if (!parameters_.column_copy_cache_max_bytes(column_copy_bytes)) {
        column_copy_bytes =
            static_cast<int64_t>(platform::file_mapping_services().available_physical_memory() / 8);
    }
    kcf::column_copy_cache::set_limits(static_cast<uint64_t>(column_copy_bytes),
                                       uint64_t{32} << 20);
    DM_LOG(debug) << "column_copy_cache_max_bytes: " << column_copy_bytes;
    // Brush indexes stay in memory between the steps of a brush.
    int64_t brush_index_bytes = 0;
    if (!parameters_.brush_index_max_bytes(brush_index_bytes)) {
        brush_index_bytes = std::min<int64_t>(
            int64_t{256} << 20,
            static_cast<int64_t>(platform::file_mapping_services().available_physical_memory() /
                                 64));
    }
    processor::brush_index_cache::set_max_bytes(static_cast<uint64_t>(brush_index_bytes));
    DM_LOG(debug) << "brush_index_max_bytes: " << brush_index_bytes;
    // "register_table" learns the kind of a new url (single column file or list file) from the
    // file itself.
    persistent::dm_persistent_data_manager::set_datasource_type_detector(
        &processor::detect_url_datasource_type);

    util::dm_server_state::set_table_data_url(table_data_url);
    // The folders whose files clients may have opened as tables (absent: any file).
    util::dm_server_state::set_table_folders(parameters_.table_folders());
    if (const auto folders = util::dm_server_state::get_table_folders()) {
        std::string listed;
        for (const std::string& folder : *folders) listed += " " + util::log_text(folder);
        DM_LOG(info) << "table_folders:" << listed;
    }
    if (delete_derived) DM_LOG(info) << "delete_derived_tables_with_session: true";
    util::dm_server_state::set_delete_derived_tables_with_session(delete_derived);
    util::dm_server_state::set_server_id(server_id);
    int64_t derived_max_bytes = 0;
    if (parameters_.derived_tables_max_bytes(derived_max_bytes)) {
        processor::set_derived_tables_max_bytes(static_cast<uint64_t>(derived_max_bytes));
        DM_LOG(info) << "derived_tables_max_bytes: " << derived_max_bytes;
    } else {
        processor::set_derived_tables_max_bytes(std::nullopt);
    }
    int64_t max_groups = 0;
    if (parameters_.sub_table_max_groups(max_groups)) {
        util::dm_server_state::set_sub_table_max_groups(static_cast<uint64_t>(max_groups));
        DM_LOG(info) << "sub_table_max_groups: " << max_groups;
    } else {
        util::dm_server_state::set_sub_table_max_groups(std::nullopt);
    }
    int64_t response_max_size = 0;
    if (parameters_.response_max_size(response_max_size)) {
        rpcf::dm_rpc_parameter::set_response_max_size(static_cast<uint64_t>(response_max_size));
        DM_LOG(info) << "response_max_size: " << response_max_size;
    } else {
        rpcf::dm_rpc_parameter::set_response_max_size(std::nullopt);
    }
    rpcf::dm_rpc_function_table::build();
}

void dm_server::delete_earlier_run_leftovers() {
    persistent::dm_persistent_data_manager::delete_earlier_run_proxies();
    processor::remove_temporary_table_files(std::nullopt);
}

}  // namespace qel::dm::server
