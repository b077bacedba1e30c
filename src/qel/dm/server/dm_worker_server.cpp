/*
 * Runs a worker process that takes requests from one pipe, one after another, and writes each
 * answer back before it reads the next. The main thread owns the pipe and the loop in started(),
 * while a second thread delivers stop signals; both reach the same object through request_stops().
 * Construction ties the process to its parent, started() confirms that tie once the pipe is
 * connected, and terminated() clears process-wide state.
 */
#include "qel/dm/server/dm_worker_server.h"

#include <iterator>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_local_socket.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_signal.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/server/dm_worker_proxy.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_request_stop.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::server {

namespace {

// First in the construction: the earlier the request, the shorter the time a dead master's
// worker could be left running.
pid_t ask_to_end_with_parent() {
    return platform::kill_with_parent();
}

dm_worker_request_stops& request_stops() {
    static dm_worker_request_stops* stops = new dm_worker_request_stops;  // outlives the thread
    return *stops;
}

void on_stop_signal(std::uint64_t value) {
    const dm_worker_stop asked = decode_worker_stop(value);
    if (request_stops().ask(asked)) {
        DM_LOG(info) << "request stopped by the master: request_number=" << asked.number;
    }
}

}  // namespace

// The comma expression makes the parent-death request run before the dm_server constructor. Placed
// in this constructor's body, it would run only after the whole base construction.
dm_worker_server::dm_worker_server(const std::string& init_file_url,
                                   const std::string& pipe_file_name)
    : dm_server((ask_to_end_with_parent(), init_file_url)), pipe_file_name_(pipe_file_name) {
    DM_LOG(info) << "server=worker_server";
    DM_LOG(info) << "pipe_file_name=" << pipe_file_name;
}

// Virtual calls made from finish() still reach this class's overrides here, and pipe_ is still
// alive; in the base destructor neither would hold.
dm_worker_server::~dm_worker_server() {
    finish();
}

void dm_worker_server::started() {
    start_up(true);
    std::int64_t parallel = 0;
    if (parameters().get_thread_parallel_max_num(parallel)) {
        DM_LOG(info) << "parallel_max_num=" << parallel;
    }
    parameters().check_limits();
    pipe_.set_max_string_size(static_cast<std::uint64_t>(parameters().request_max_size()));
    pipe_.connect(pipe_file_name_);
    const pid_t master = pipe_.peer_pid();
    // Asking again also returns the current parent. If a master with id 500 died early, this
    // process has been given another parent, say 1, and 500 != 1 raises below.
    const pid_t parent = platform::kill_with_parent();
    if (master != parent) {
        const std::string facts = "master process_id=" + std::to_string(master) +
                                  " parent process_id=" + std::to_string(parent);
        util::raise_logged(util::DM_SYS_FAILED_CREATING_PIPE, "pipe is not the parent's: ", facts);
    }
    if (!platform::start_stop_signal_thread(&on_stop_signal)) {
        throw util::dm_exception(util::DM_SYS_FAILED_CREATING_THREAD, "stop signal thread");
    }
    DM_LOG(info) << "dm_worker_server::started";

    dm_request_processor processor;
    std::uint32_t number = 0;
    dm_request_outcome outcome;
    std::string client_id;
    std::string message;
    for (;;) {
        DM_LOG(trace) << "waiting messege from master";
        if (!pipe_.read_string(client_id)) {
            DM_LOG(info) << "master closed the pipe";
            return;
        }
        // The client id has already arrived, so an end of the pipe here cuts a request in half and
        // is an error, not a normal close.
        if (!pipe_.read_string(message)) {
            DM_LOG(error) << "ReadFile() error: ERROR_BROKEN_PIPE";
            throw util::dm_exception(util::DM_SYS_FAILED_READING_PIPE);
        }
        if (message == "abort") platform::exit_process(-1);
        if (message == "exit") return;
        {
            // Only messages handed to the processor take a number, the first being 1. The inner
            // block destroys the scope, which holds the pointer from begin(), before end() is
            // called.
            util::dm_request_stop_scope stoppable(&request_stops().begin(++number));
            processor.process(client_id, message, outcome);
        }
        request_stops().end();
        // The seven strings are written in this fixed order. The array points into outcome, so
        // outcome may be reset only after the write.
        const std::string* outputs[] = {&outcome.session_id, &outcome.request_type,
                                        &outcome.request_id, &outcome.param_session_id,
                                        &outcome.response,   &outcome.event,
                                        &outcome.error};
        if (!pipe_.write_strings(outputs, std::size(outputs))) {
            DM_LOG(info) << "master closed the pipe";
            return;
        }
        // A large answer is not kept until the next request.
        outcome = dm_request_outcome();
    }
}

void dm_worker_server::terminated() {
    // The pipe itself is closed by its owner's destruction (or the process's end): a termination
    // signal runs this on another thread while the main thread may be reading the pipe.
    rpcf::dm_rpc_function_table::clear();
    util::dm_server_state::clear_server_id();
    persistent::dm_persistent_data_manager::terminate();
    DM_LOG(info) << "dm_worker_server::terminated";
}

}  // namespace qel::dm::server
