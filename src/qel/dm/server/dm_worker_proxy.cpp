/*
 * Runs one worker process for the master and passes requests to it over a pipe, one at a time
 * under the proxy's mutex. handle_request() takes the lock, and forward() has prepare() supply a
 * live worker, writes the request, waits and reads the answer. A failure after the write ends in
 * retire_worker(), so the next prepare() starts afresh. Requests are counted per worker, and that
 * number lets a stop signal name the request it means; dm_worker_request_stops matches it on the
 * worker's side. Shutdown is split into request_exit() and finish_stop().
 */
#include "qel/dm/server/dm_worker_proxy.h"

#include "qel/dm/platform/dm_signal.h"
#include "qel/dm/platform/dm_spawn_thread.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::server {

namespace {

// Longest single wait for a connection before start_worker() looks again at the child and the
// clock.
constexpr auto connect_poll_slice = std::chrono::milliseconds(100);
constexpr const char* exit_message = "exit";

// Wraps the cause of a failed start in the exception code that handle_request() passes on
// unchanged. try_count is the zero-based index of the attempt.
[[noreturn]] void raise_start_failure(std::uint64_t try_count, const std::exception& cause) {
    const std::string facts = "try_count=" + std::to_string(try_count) + ": " + cause.what();
    DM_LOG(error) << "fail to start worker: " << facts;
    throw util::dm_exception(util::DM_SYS_FAILED_STARTING_WORKER_PROCESS, facts);
}

// What a failure message names of a request: its type and id, never its text, which may be large
// and which the client has. Values the text does not hold (it may not be JSON) stay empty.
std::string request_facts(const std::string& request_text) {
    dm_request_outcome envelope;
    try {
        rpcf::dm_rpc_parameter param("");
        envelope.read_envelope(request_text, param);
    } catch (const std::exception&) {
        // The values read before the failure are kept.
    }
    return "request_type=" + envelope.request_type + " request_id=" + envelope.request_id;
}

}  // namespace

dm_worker_proxy::dm_worker_proxy(const std::string& program_url, const std::string& init_file_url,
                                 const std::string& pipe_name)
    : program_path_(util::url_to_path(program_url)), pipe_name_(pipe_name) {
    arguments_ = {"-i", init_file_url, "-p", pipe_name};
    command_line_ = program_path_;
    for (const auto& argument : arguments_) command_line_ += " " + argument;
    dm_timed_mutex_scope guard(mutex_);
    // Bounds the answers read from the pipe. Requests are held to max_request_size_ instead, which
    // handle_request() checks itself.
    pipe_.set_max_string_size(worker_answer_max_size);
    pipe_.dm_start(pipe_name);
}

dm_worker_proxy::~dm_worker_proxy() {
    stop(std::chrono::milliseconds(0));
}

// The setters take the same mutex that a request holds from start to end, so a call made during a
// request waits until it is over.
void dm_worker_proxy::set_max_request_size(std::uint64_t size) {
    dm_timed_mutex_scope guard(mutex_);
    max_request_size_ = size;
}

void dm_worker_proxy::set_start_timeout(std::chrono::milliseconds timeout) {
    dm_timed_mutex_scope guard(mutex_);
    start_timeout_ = timeout;
}

void dm_worker_proxy::set_answer_timeout(std::chrono::milliseconds timeout) {
    dm_timed_mutex_scope guard(mutex_);
    answer_timeout_ = timeout;
}

void dm_worker_proxy::lock() NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex_.try_lock_for(worker_lock_timeout)) {
        DM_LOG(error) << "fail to dm_client_handler::lock()";
        throw util::dm_exception(util::DM_SYS_FAILED_LOCKING_THREAD);
    }
    // Already true when the caller came through try_claim(); set here as well for callers that
    // lock directly.
    busy_ = true;
}

void dm_worker_proxy::unlock() {
    // Cleared while the mutex is still held. The other way round, a thread could lock and set
    // busy_ in between, and this store would then mark its proxy as free.
    busy_ = false;
    mutex_.unlock();
}

// Checks the process as well as the pipe, because either can go first. The zero wait only polls
// for an exit code and does not block.
bool dm_worker_proxy::worker_alive() {
    if (!connected_ || !process_.running()) return false;
    if (process_.wait_for(std::chrono::milliseconds(0)).has_value()) return false;
    return pipe_.is_connected() && !pipe_.peer_gone();
}

void dm_worker_proxy::retire_worker(const char* reason) {
    if (process_.running()) {
        const pid_t pid = process_.pid();
        std::optional<int> code = process_.wait_for(std::chrono::milliseconds(0));
        // No exit code means the process still runs, for instance hung past the answer time-out,
        // so it is killed. This must come before the temporary files are removed, or the worker
        // could go on writing them.
        if (!code) process_.kill();
        DM_LOG(warning) << "worker process gone: process_id=" << pid << " reason=" << reason
                        << (code ? " exit code=" + std::to_string(*code) : std::string());
        // A table the worker was writing stays half written under its temporary name.
        processor::remove_temporary_table_files(static_cast<std::uint64_t>(pid));
    }
    worker_pid_ = -1;
    connected_ = false;
    // Only the connection is dropped here; start_worker() resets the pipe before the next worker
    // uses it.
    pipe_.disconnect();
}

void dm_worker_proxy::start_worker() {
    // The pipe is listened on afresh for every worker: nothing queued for a previous one remains.
    pipe_.reset();
    // The new worker counts its requests from 1 too. Carrying the old count over would make stop
    // signals name the wrong request.
    sent_requests_ = 0;
    int error = 0;
    platform::dm_process child;
    if (!platform::start_on_spawn_thread(child, program_path_, arguments_, {}, error)) {
        DM_LOG(error) << "CreateProcessA failed: cmd_line=" << command_line_
                      << " error code=" << error;
        throw util::dm_exception(util::DM_SYS_FAILED_STARTING_WORKER_PROCESS,
                                 "cmd=" + command_line_ + " error code=" + std::to_string(error));
    }
    const pid_t pid = child.pid();
    const auto deadline = std::chrono::steady_clock::now() + start_timeout_;
    // Waits in short slices so that a child that dies early is noticed long before the start
    // time-out. The exit code is checked before the deadline, so a worker that ended is reported
    // with its code and not as a time-out.
    while (!pipe_.accept_from(pid, connect_poll_slice)) {
        if (std::optional<int> code = child.wait_for(std::chrono::milliseconds(0))) {
            throw util::dm_exception(
                util::DM_SYS_FAILED_STARTING_WORKER_PROCESS,
                "cmd=" + command_line_ + " exit code=" + std::to_string(*code));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill();
            throw util::dm_exception(
                util::DM_SYS_FAILED_STARTING_WORKER_PROCESS,
                "cmd=" + command_line_ + " timeout_ms=" + std::to_string(start_timeout_.count()));
        }
    }
    // The members change only once the worker has connected. Until then the child is local, and a
    // failed start leaves connected_ false.
    process_ = std::move(child);
    worker_pid_ = pid;
    connected_ = true;
}

void dm_worker_proxy::prepare() {
    DM_LOG(trace) << "dm_worker_proxy::prepare()";
    if (connected_ && !worker_alive()) retire_worker("pipe closed");
    // Skipped when a live worker is connected. A failed start leaves the loop through
    // raise_start_failure(), which does not return.
    for (std::uint64_t i = 0; i < max_start_tries_ && !connected_; ++i) {
        try {
            start_worker();
        } catch (const std::exception& e) {
            pipe_.close();
            raise_start_failure(i, e);
        }
    }
    DM_LOG(info) << "create worker process: process_id=" << worker_pid_.load();
}

void dm_worker_proxy::forward(const std::string& client_id, const std::string& request_text,
                              dm_request_outcome& outcome) {
    // A request that never reached a worker is safe to send to a new one, once.
    for (int attempt = 0;; ++attempt) {
        prepare();
        const std::string* request[] = {&client_id, &request_text};
        if (pipe_.write_strings(request, 2)) break;
        // Fetched before retire_worker() disconnects the pipe, since the message below needs the
        // error of this write.
        const int error = pipe_.last_write_error();
        retire_worker("write failed");
        if (attempt >= 1) {
            DM_LOG(error) << "WriteFile() failed: error code=" << error;
            DM_LOG(error) << "req_exp.length()=" << request_text.size();
            DM_LOG(error) << "req_exp=" << util::log_text(request_text);
            throw util::dm_exception(util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS,
                                     "error code=" + std::to_string(error));
        }
    }
    // From here on the worker may have applied the request: a failure is reported, never retried.
    const std::uint32_t number = ++sent_requests_;
    outcome.clear();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The time allowed starts after the write, so starting a worker does not use it up.
    if (answer_timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + answer_timeout_;
    pipe_.set_read_deadline(deadline);
    // A request stopped meanwhile (its client gone, its time budget spent) is stopped in the
    // worker too, which then undoes what it made and answers.
    if (const util::dm_request_stop* stop = util::current_request_stop())
        await_answer(*stop, number, deadline);
    // The strings arrive without names, so this order alone decides which field each one fills; it
    // has to match the order in which the worker writes them.
    std::string* outputs[] = {
        &outcome.session_id, &outcome.request_type, &outcome.request_id, &outcome.param_session_id,
        &outcome.response,   &outcome.event,        &outcome.error};
    for (std::string* output : outputs) {
        if (!pipe_.read_string(*output)) {
            DM_LOG(error) << "ReadFile() error: ERROR_BROKEN_PIPE";
            throw util::dm_exception(util::DM_SYS_FAILED_READING_PIPE);
        }
    }
    // Taken off again so that it cannot affect later use of the pipe. The failure paths in
    // handle_request() do the same.
    pipe_.set_read_deadline(std::nullopt);
}

// An early stop applies only to its own number. If one is kept for request 5, begin(4) leaves it
// in place and begin(5) applies and drops it; one for a number already passed is dropped unused.
// The returned object is the same for every request and is reset by the next begin().
util::dm_request_stop& dm_worker_request_stops::begin(std::uint32_t number) {
    util::dm_mutex_scope guard(lock_);
    stop_.reset();
    running_ = number;
    last_ = number;
    if (early_ && early_->number == number) stop_.request(early_->why, early_->budget_ms);
    if (early_ && early_->number <= number) early_.reset();
    return stop_;
}

void dm_worker_request_stops::end() {
    util::dm_mutex_scope guard(lock_);
    // last_ stays as it is, which is how ask() recognises a late stop for the request that just
    // ended.
    running_ = 0;
}

bool dm_worker_request_stops::ask(const dm_worker_stop& asked) {
    util::dm_mutex_scope guard(lock_);
    if (running_ != 0 && asked.number == running_) {
        stop_.request(asked.why, asked.budget_ms);
        return true;
    }
    // With last_ at 5, a stop for 5 that arrives after end() is refused, while one for 6 is kept
    // until begin(6). Only one is kept, so a newer early stop replaces an older one.
    if (asked.number <= last_) return false;
    early_ = asked;
    return true;
}

// Polls for the answer, the deadline and the stop, in that order. An answer that arrives after the
// stop was sent is therefore still read normally, and an answer deadline that falls within the
// stop grace ends the wait first.
void dm_worker_proxy::await_answer(const util::dm_request_stop& stop, std::uint32_t number,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    // How often the stop is looked at while the worker works.
    constexpr std::chrono::milliseconds slice{20};
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    for (;;) {
        if (pipe_.wait_readable_for(slice)) return;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return;
        if (!stop.requested()) continue;
        // The signal is sent once, when the stop is first seen. If that is at 100 ms, the worker
        // has until 2100 ms to answer; later rounds only compare the clock. A failed send falls
        // through to retiring the worker at once.
        if (!give_up_at) {
            const pid_t pid = worker_pid_.load();
            DM_LOG(info) << "stop the worker's request: process_id=" << pid
                         << " request_number=" << number;
            give_up_at = now + worker_stop_grace;
            if (platform::send_stop_signal(pid, encode_worker_stop(number, stop))) continue;
        } else if (now < *give_up_at) {
            continue;
        }
        // The worker cannot be told, or has not answered: it goes, and a new one takes its place.
        retire_worker("request stopped");
        // Set before raising, so that handle_request() can tell this failure from a broken pipe
        // and knows the worker is already retired.
        given_up_for_stop_ = true;
        stop.raise();
    }
}

void dm_worker_proxy::handle_request(const std::string& client_id, const std::string& request_text,
                                     dm_request_outcome& outcome) {
    DM_LOG(trace) << ">>>handle_request(" << util::log_text(request_text) << ")";
    lock();
    // Copied under the lock, because the message below is built after unlock(). A text of exactly
    // this length is still accepted.
    const std::uint64_t max_size = max_request_size_;
    if (request_text.size() > max_size || client_id.size() > max_size) {
        // The worker would refuse the string and give its pipe up: refused here, it stays.
        unlock();
        const std::string facts = "req_exp.length()=" + std::to_string(request_text.size()) +
                                  " max=" + std::to_string(max_size);
        util::raise_logged(util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS,
                           "request too long for the pipe: ", facts);
    }
    try {
        forward(client_id, request_text, outcome);
    } catch (const util::dm_exception& e) {
        // No worker is connected after a failed start, so there is nothing to retire, and the
        // start failure goes to the caller as it is.
        if (e.last_code() == util::DM_SYS_FAILED_STARTING_WORKER_PROCESS) {
            unlock();
            throw;
        }
        // The stop's own failure is passed on unwrapped. The flag is cleared so that a later pipe
        // failure is not mistaken for a stop.
        if (given_up_for_stop_) {
            given_up_for_stop_ = false;
            pipe_.set_read_deadline(std::nullopt);
            unlock();
            throw;
        }
        if (pipe_.read_timed_out()) {
            DM_LOG(error) << "worker did not answer in time: process_id=" << worker_pid_.load()
                          << " timeout_ms=" << answer_timeout_.count();
        }
        // A late or partial answer left in the pipe would be read as the answer to the next
        // request, so the worker is given up together with its connection.
        retire_worker(pipe_.read_timed_out() ? "no answer in time" : "pipe failed");
        pipe_.set_read_deadline(std::nullopt);
        unlock();
        throw util::dm_exception(util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS, e,
                                 request_facts(request_text));
    } catch (const std::exception& e) {
        pipe_.set_read_deadline(std::nullopt);
        retire_worker("pipe failed");
        unlock();
        throw util::dm_exception(util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS, e,
                                 request_facts(request_text));
    }
    unlock();
}

bool dm_worker_proxy::request_exit() {
    // Does not wait: a proxy busy with a request returns false, and finish_stop() deals with its
    // worker.
    if (!mutex_.try_lock_for(std::chrono::milliseconds(0))) return false;
    dm_timed_mutex_scope guard(mutex_, std::adopt_lock);
    if (!connected_ || !process_.running()) return false;
    // The worker reads strings in pairs, client id then text, so an empty id goes first to put
    // "exit" in the text's place.
    return pipe_.write_string("") && pipe_.write_string(exit_message);
}

void dm_worker_proxy::finish_stop(std::chrono::milliseconds grace) {
    // Without the lock, only the atomic process id may be used. The other members are left to the
    // thread that holds the mutex, which sees the pipe fail once the worker is killed.
    if (!mutex_.try_lock_for(grace)) {
        // A request is still running in the worker: the process is ending, the request with it.
        const pid_t pid = worker_pid_.load();
        platform::kill_process_now(pid);
        DM_LOG(info) << "terminate worker process: process_id=" << pid;
        return;
    }
    dm_timed_mutex_scope guard(mutex_, std::adopt_lock);
    // False when no worker was ever started, since workers start with the first request; the pipe
    // still has to be closed.
    if (process_.running()) {
        const pid_t pid = process_.pid();
        if (!process_.wait_for(grace).has_value()) process_.kill();
        DM_LOG(info) << "terminate worker process: process_id=" << pid;
    }
    worker_pid_ = -1;
    connected_ = false;
    pipe_.close();
    busy_ = false;
}

void dm_worker_proxy::stop(std::chrono::milliseconds grace) {
    // The result can be ignored, because finish_stop() handles a worker that was told to exit and
    // one that was not.
    request_exit();
    finish_stop(grace);
}

}  // namespace qel::dm::server
