/*
 * Spreads requests over a fixed set of worker processes and turns failures in the master into
 * ordinary answers. Settings read from the parameters fix how many proxies the constructor builds.
 * A request thread enters through execute(), which calls forward() to claim a proxy and hands any
 * failure to answer_failed_request(). The busy flag inside each proxy decides who gets it; the
 * pool itself shares only stopped_, which stop() sets once and forward() checks first.
 */
#include "qel/dm/server/dm_worker_pool.h"

#include <algorithm>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/server/dm_request_handler.h"
#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::server {

// Values that are absent or not positive fall back: a count of 0 becomes 1 before
// dm_request_threads() sees it, while size and time-out keep the struct's defaults.
dm_worker_pool_settings dm_worker_pool_settings::from_parameters(dm_server_parameter& parameters) {
    dm_worker_pool_settings settings;
    parameters.get_worker_execfile_path_url(settings.program_url);
    parameters.get_worker_initfile_path_url(settings.init_file_url);
    parameters.get_worker_pipe_name(settings.pipe_name);
    const std::int64_t count = parameters.request_parallel_max_num();
    settings.worker_count = static_cast<std::size_t>(
        dm_request_threads(count > 0 ? static_cast<std::uint64_t>(count) : 1));
    const std::int64_t max_size = parameters.request_max_size();
    if (max_size > 0) settings.max_request_size = static_cast<std::uint64_t>(max_size);
    std::int64_t answer_timeout = 0;
    if (parameters.worker_answer_timeout_ms(answer_timeout) && answer_timeout > 0)
        settings.answer_timeout = std::chrono::milliseconds(answer_timeout);
    return settings;
}

dm_worker_pool::dm_worker_pool(const dm_worker_pool_settings& settings) : settings_(settings) {
    proxies_.reserve(settings.worker_count);
    for (std::size_t i = 0; i < settings.worker_count; ++i) {
        auto proxy =
            std::make_unique<dm_worker_proxy>(settings.program_url, settings.init_file_url,
                                              settings.pipe_name + "_" + std::to_string(i));
        proxy->set_max_request_size(settings.max_request_size);
        proxy->set_start_timeout(settings.start_timeout);
        proxy->set_answer_timeout(settings.answer_timeout);
        proxies_.push_back(std::move(proxy));
    }
}

dm_worker_pool::~dm_worker_pool() {
    stop();
}

void dm_worker_pool::forward(const std::string& client_id, const std::string& request_text,
                             dm_request_outcome& outcome) {
    if (stopped_) {
        throw util::dm_exception(util::DM_SYS_FAILED_STARTING_WORKER_PROCESS, "terminating");
    }
    // No waiting here: a claimed proxy is skipped, and the request fails at once when the list is
    // exhausted. The claim is given back by the proxy's own unlock() at the end of
    // handle_request().
    for (auto& proxy : proxies_) {
        if (!proxy->try_claim()) continue;
        proxy->handle_request(client_id, request_text, outcome);
        return;
    }
    DM_LOG(error) << "fail to dm_request_handler::get_worker_proxy()";
    throw util::dm_exception(util::DM_SYS_FAILED_STARTING_WORKER_PROCESS);
}

void dm_worker_pool::execute(const std::string& client_id, const std::string& request_text,
                             dm_request_outcome& outcome) noexcept {
    try {
        forward(client_id, request_text, outcome);
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to dm_request_handler::process_request(): "
                      << util::log_text(e.what()) << " " << util::log_text(request_text);
        try {
            answer_failed_request(client_id, request_text, e, outcome);
        } catch (const std::exception& again) {
            // Reached only if building the error answer raised too; the outcome then carries just
            // that second failure.
            outcome.clear();
            outcome.error = again.what();
        }
    }
}

void dm_worker_pool::stop() {
    // The exchange lets one caller do the work; a later call returns at once, even while the first
    // is still waiting.
    if (stopped_.exchange(true)) return;
    // All are told first, so that they end together within one grace period.
    for (auto& proxy : proxies_) proxy->request_exit();
    // One deadline is shared by all proxies. With a grace of 2000 ms, if the first worker takes
    // 1500 ms to end, the second gets 500 ms; once the time is used up the rest get 0 rather than
    // a negative wait.
    const auto deadline = std::chrono::steady_clock::now() + settings_.exit_grace;
    for (auto& proxy : proxies_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        proxy->finish_stop(std::max(left, std::chrono::milliseconds(0)));
    }
}

void answer_failed_request(const std::string& client_id, const std::string& request_text,
                           const std::exception& failure, dm_request_outcome& outcome) {
    outcome.clear();
    try {
        rpcf::dm_rpc_parameter param(client_id);
        outcome.read_envelope(request_text, param);
        param.set_error(failure);
        param.get_response_text(outcome.response);
    } catch (const std::exception& e) {
        // Drops whatever part of the envelope was read before the failure. The error then names
        // why the answer could not be built, not the original failure.
        outcome.clear();
        outcome.error = e.what();
    }
}

}  // namespace qel::dm::server
