#include "qel/dm/server/dm_master_server.h"

#include <algorithm>
#include <iostream>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_handler.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::server {

namespace {

std::uint64_t positive_or(std::int64_t value, std::uint64_t fallback) {
    return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

}  // namespace

dm_master_server::dm_master_server(const std::string& init_file_url) : dm_server(init_file_url) {
    DM_LOG(info) << "server=master";
}

dm_master_server::~dm_master_server() {
    finish();
}

void dm_master_server::started() {
    start_up(false);
    dm_server_parameter& params = parameters();
    params.check_limits();
    auto pool = std::make_shared<dm_worker_pool>(dm_worker_pool_settings::from_parameters(params));
    {
        util::dm_mutex_scope guard(pool_lock_);
        pool_ = pool;
    }
    DM_LOG(info) << "worker processes=" << pool->size()
                 << " command line=" << pool->proxy(0).command_line();

    // The master form of the listener: the limits of the standalone form, with requests run by
    // the workers.
    dm_request_handler_config config;
    config.is_master = true;
    config.request_parallel_max_num = pool->size();
    config.request_queue_max_size = positive_or(params.request_queue_max_size(), 1);
    config.request_max_size = positive_or(params.request_max_size(), 1);
    config.send_timeout_ms =
        static_cast<int>(std::clamp<std::int64_t>(params.send_timeout_ms(), 0, 86400000));
    config.max_connections = positive_or(params.max_connections(), 1);
    config.request_queue_max_bytes = positive_or(params.request_queue_max_bytes(), 1);
    config.bind_address = params.bind_address();
    config.executor = [pool](const std::string& client_id, const std::string& request_text,
                             dm_request_outcome& outcome) {
        pool->execute(client_id, request_text, outcome);
    };
    config.on_terminate = [pool] { pool->stop(); };
    dm_request_handler::configure(std::move(config));
    const std::uint16_t port = params.get_port();
    std::cout << "port=" << port << std::endl;
    dm_request_handler::start_listen(port);
}

void dm_master_server::terminated() {
    dm_request_handler::terminate();
    std::shared_ptr<dm_worker_pool> pool;
    {
        util::dm_mutex_scope guard(pool_lock_);
        pool = pool_;
    }
    if (pool) pool->stop();  // also when the listener never started
    rpcf::dm_rpc_function_table::clear();
    util::dm_server_state::clear_server_id();
    persistent::dm_persistent_data_manager::terminate();
    DM_LOG(info) << "dm_master_server::terminated";
}

}  // namespace qel::dm::server
