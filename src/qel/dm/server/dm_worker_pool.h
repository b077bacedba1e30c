// dm_worker_pool: the worker proxies of a master server and the one call its request threads make.
//
// The pool creates its proxies in order at construction (proxy i uses the pipe name
// "<pipe_name>_<i>", see dm_worker_proxy.h); workers start lazily, on the first request a proxy
// serves.
//
// forward(client id, request text, outcome): takes the first proxy, in list order, that no other
// request holds - by an atomic exchange of its `busy` flag, so two threads never take the same
// one - and has the request processed by its worker: the outcome holds the worker's seven
// outputs. When every proxy is taken it logs "fail to dm_request_handler::get_worker_proxy()" and
// raises DM_SYS_FAILED_STARTING_WORKER_PROCESS; the proxy's own failures (dm_worker_proxy.h)
// propagate. After stop() it raises DM_SYS_FAILED_STARTING_WORKER_PROCESS "terminating".
//
// execute(client id, request text, outcome): forward(), with a failure in the master answered the
// way any failed request is: it is logged ("fail to dm_request_handler::process_request(): " with
// the failure and the request), and the outcome carries the request's envelope (session id,
// request type, request id, parameter session id) and a response whose "error_messages" hold the
// failure. A request text whose envelope cannot be read gets no response (`outcome.error` says
// why), as in this process. It never raises, and has the form of dm_request_executor.
//
// stop(): tells every started worker to "exit", waits for them together for at most the exit
// grace (2000 ms by default) and kills those still running; a worker busy with a request is
// killed at the end of the grace. Idempotent; the destructor stops.
//
// Thread safety: forward and execute from any number of threads; stop from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/server/dm_worker_proxy.h"

namespace qel::dm::server {

class dm_server_parameter;

struct dm_worker_pool_settings {
    std::string program_url;                     // "worker"."worker_execfile_path_url"
    std::string init_file_url;                   // "worker"."worker_initfile_path_url"
    std::string pipe_name;                       // "worker"."pipe_name"
    std::size_t worker_count = 10;               // dm_request_threads("request_parallel_max_num")
    std::uint64_t max_request_size = 268435456;  // "request_max_size": requests only
    std::chrono::milliseconds start_timeout = default_worker_start_timeout;
    std::chrono::milliseconds exit_grace = std::chrono::milliseconds(2000);
    std::chrono::milliseconds answer_timeout{0};  // "worker_answer_timeout_ms"; 0: none

    // The settings of a master's initialization file (absent worker keys stay empty).
    static dm_worker_pool_settings from_parameters(dm_server_parameter& parameters);
};

class dm_worker_pool {
  public:
    explicit dm_worker_pool(const dm_worker_pool_settings& settings);
    virtual ~dm_worker_pool();
    dm_worker_pool(const dm_worker_pool&) = delete;
    dm_worker_pool& operator=(const dm_worker_pool&) = delete;

    void forward(const std::string& client_id, const std::string& request_text,
                 dm_request_outcome& outcome);
    void execute(const std::string& client_id, const std::string& request_text,
                 dm_request_outcome& outcome) noexcept;
    void stop();

    std::size_t size() const { return proxies_.size(); }
    dm_worker_proxy& proxy(std::size_t index) { return *proxies_.at(index); }

  private:
    dm_worker_pool_settings settings_;
    std::vector<std::unique_ptr<dm_worker_proxy>> proxies_;
    std::atomic<bool> stopped_{false};
};

// Fills `outcome` as the answer to a request that failed before any operation ran: the request's
// envelope and a response with "error_messages" holding `failure`. A text whose envelope cannot be
// read leaves the response empty and puts the reason into `outcome.error`.
void answer_failed_request(const std::string& client_id, const std::string& request_text,
                           const std::exception& failure, dm_request_outcome& outcome);

}  // namespace qel::dm::server
