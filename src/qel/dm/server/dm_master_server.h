// dm_master_server: the server that accepts clients like a standalone server but has every
// request processed by one of its worker processes (dm_worker_pool.h).
//
// Constructor: the base construction (dm_server.h), then "server=master" at info level.
// started(): the shared start-up sequence (the server id is not logged), the check of the
//   workers' initialization file (check_worker_init_file), the worker pool of one proxy per
//   request thread ("request_parallel_max_num", default 10, and 2 for a limit of 1: one place
//   for heavy requests, one for light ones; workers start on first use), then the
//   listener of dm_request_handler with the pool as the place where requests run; does not
//   return (it raises when the listener fails).
// terminated(): stops the listener, ends the workers ("exit", then force after a short grace),
//   clears the dispatch table and the server id, terminates the persistent store, logs
//   "dm_master_server::terminated". Runs once, from the destructor or from
//   terminate_signal_handler.
//
// Thread safety: see dm_server.h.
#pragma once

#include <memory>
#include <string>

#include "qel/dm/server/dm_server.h"
#include "qel/dm/server/dm_worker_pool.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::server {

// Workers must answer from the master's own store: the master refuses to start (raising
// DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING, logged as "fail to check worker initfile:
// <facts>") when "worker"."worker_initfile_path_url" is absent or empty, when that file cannot be
// read or lacks a repository, when it does not select "server_mode" "worker", or when its
// "repository"."persisitent_data_url" or "table_data_url" names another folder than the master's
// (compared after url_to_path, relative paths from the current folder, which workers inherit).
void check_worker_init_file(dm_server_parameter& master);

class dm_master_server : public dm_server {
  public:
    explicit dm_master_server(const std::string& init_file_url);
    ~dm_master_server() override;

    void started() override;
    void terminated() override;

  private:
    // Made by started() before any request thread runs; kept until the process ends, since
    // request threads cut off by termination may still hold a proxy.
    util::dm_mutex pool_lock_;
    std::shared_ptr<dm_worker_pool> pool_ GUARDED_BY(pool_lock_);
};

}  // namespace qel::dm::server
