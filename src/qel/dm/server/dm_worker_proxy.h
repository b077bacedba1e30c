// dm_worker_proxy: the master's side of one worker process and its pipe.
//
// The constructor (program URL, initialization file URL, pipe name) builds the worker's command
// line - url_to_path(program URL), "-i", the initialization file URL as written, "-p", the pipe
// name - as an argument vector (never through a shell, so blanks and shell characters in the path
// stay as written) and creates the server end of the pipe, so it exists before any worker runs.
// `command_line()` is the same joined with blanks, for log lines.
//
// prepare() (under the proxy's lock) starts the worker unless a live one is connected: a worker
// that has ended (or closed its pipe) is reaped, the pipe re-created and a new worker started.
// The start waits until the worker connects (at most the start time-out, 60 s by default) and
// gives up at once when the worker ends before it connected. Failures raise
// DM_SYS_FAILED_STARTING_WORKER_PROCESS "try_count=0: <cause>", where the cause is
// [["DM_SYS_FAILED_STARTING_WORKER_PROCESS","cmd=<command line> error code=<errno>"]] when the
// program cannot be started. Logs "create worker process: process_id=<pid>" at info level.
//
// handle_request(client id, request text, outcome): lock(), then sends the two strings and reads
// the seven outputs back, then unlock(). A request that could not be written (the worker had gone)
// is sent once more to a new worker; one whose worker failed after it was written is never sent
// again (it may have been applied): it raises DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS
// "request_type=<type> request_id=<id>" (read from the request's envelope, empty when it has none)
// wrapping the pipe failure, and the next request starts a new worker. The message never carries
// the request text: it goes back to the client, who has it; the master's log line has it.
// Strings travel in both directions under different bounds. A request longer than the request
// limit ("request_max_size", set_max_request_size) is refused before it is sent
// (DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS "req_exp.length()=<n> max=<max>"), as the
// worker would refuse it. A worker's outputs are bounded by worker_answer_max_size only: an answer
// may be far larger than any request.
//
// An answer time-out (set_answer_timeout, "worker_answer_timeout_ms"; 0, the default: none)
// bounds the wait for the worker's outputs from the moment the request was written: a worker that
// has not answered by then (stopped, or hung) fails the request as a worker lost after it was
// written does (DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS "request_type=<type>
// request_id=<id>"), with the log line "worker did not answer in time: process_id=<pid>
// timeout_ms=<n>"; the worker is killed, and the next request starts a new one.
//
// lock() waits for the proxy's mutex at most 1000 ms (then logs "fail to dm_client_handler::lock()"
// and raises DM_SYS_FAILED_LOCKING_THREAD) and sets `busy`; unlock() clears `busy` and releases it.
// try_claim() sets `busy` by an atomic exchange and tells whether this caller set it: the way a
// request thread takes a free proxy, so that two threads never take the same one.
//
// stop(grace) ends the worker: if one runs and the proxy is free, it is sent "exit" (after an
// empty client id) and given `grace` to end; then it is killed and reaped. request_exit() and
// finish_stop() are the two halves, so that a pool can tell all its workers first and wait once.
// The destructor stops with no grace ("terminate worker process: process_id=<pid>" at info level)
// and closes the pipe (its socket file is removed).
//
// Thread safety: handle_request, stop and the accessors may be called from any thread; the
// proxy's state is guarded by its mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/platform/dm_process.h"
#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/server/dm_wire_protocol.h"
#include "qel/dm/util/dm_pipe.h"
#include "qel/dm/util/dm_request_stop.h"
#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::server {

// A mutex with a timed lock, annotated for the thread-safety analysis.
class CAPABILITY("mutex") dm_timed_mutex {
  public:
    bool try_lock_for(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        return mutex_.try_lock_for(timeout);
    }
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::timed_mutex mutex_;
};

// Holds a dm_timed_mutex for the life of the scope (locking it, or adopting a lock already held).
class SCOPED_CAPABILITY dm_timed_mutex_scope {
  public:
    explicit dm_timed_mutex_scope(dm_timed_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    dm_timed_mutex_scope(dm_timed_mutex& mutex, std::adopt_lock_t) REQUIRES(mutex)
        : mutex_(mutex) {}
    ~dm_timed_mutex_scope() RELEASE() { mutex_.unlock(); }
    dm_timed_mutex_scope(const dm_timed_mutex_scope&) = delete;
    dm_timed_mutex_scope& operator=(const dm_timed_mutex_scope&) = delete;

  private:
    dm_timed_mutex& mutex_;
};

inline constexpr auto worker_lock_timeout = std::chrono::milliseconds(1000);
// Bound of each string a worker sends back (its responses and events): the longest JSON text that
// a reply frame can carry to a client ("R" or "E", the request id - taken as empty - and base64
// of the JSON within frame_length_limit), 7499999997 bytes. A worker's answer within it would
// reach a standalone server's client too; one beyond it could not be sent in any mode.
inline constexpr std::uint64_t worker_answer_max_size = (frame_length_limit - 1) / 4 * 3;
inline constexpr auto default_worker_start_timeout = std::chrono::milliseconds(60000);

// A stop asked of a worker travels as the 64 bits of its signal: the request's number among those
// sent to that worker (low 32 bits), whether its time budget ran out (bit 32) and the budget in
// ms (the bits above).
inline std::uint64_t encode_worker_stop(std::uint32_t number, const util::dm_request_stop& stop) {
    const bool budget = stop.why() == util::dm_request_stop::reason::time_budget;
    return number | (std::uint64_t{budget} << 32) |
           ((stop.budget_ms() & ((std::uint64_t{1} << 31) - 1)) << 33);
}
struct dm_worker_stop {
    std::uint32_t number;
    util::dm_request_stop::reason why;
    std::uint64_t budget_ms;
};
inline dm_worker_stop decode_worker_stop(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value),
            (value >> 32 & 1) != 0 ? util::dm_request_stop::reason::time_budget
                                   : util::dm_request_stop::reason::client_gone,
            value >> 33};
}

// The worker's side: the stop of the request it runs, by the number the master gave it (from 1,
// one more each request). A stop asked for before its request began here (the master's signal
// outran the request's bytes) is kept for it; one for a request that has ended is for no other.
class dm_worker_request_stops {
  public:
    // Request `number` begins: its stop, reset, or already asked for when it was asked early.
    util::dm_request_stop& begin(std::uint32_t number) EXCLUDES(lock_);
    void end() EXCLUDES(lock_);
    // Returns whether the stop was taken (for the running request, or kept for a later one).
    bool ask(const dm_worker_stop& asked) EXCLUDES(lock_);

  private:
    util::dm_mutex lock_;
    std::uint32_t running_ GUARDED_BY(lock_) = 0;  // 0: none
    std::uint32_t last_ GUARDED_BY(lock_) = 0;     // the last one begun
    std::optional<dm_worker_stop> early_ GUARDED_BY(lock_);
    util::dm_request_stop stop_;
};

// How long a worker told to stop a request has to answer before it is killed.
inline constexpr std::chrono::milliseconds worker_stop_grace{2000};

class dm_worker_proxy {
  public:
    dm_worker_proxy(const std::string& program_url, const std::string& init_file_url,
                    const std::string& pipe_name);
    virtual ~dm_worker_proxy();
    dm_worker_proxy(const dm_worker_proxy&) = delete;
    dm_worker_proxy& operator=(const dm_worker_proxy&) = delete;

    const std::string& command_line() const { return command_line_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::string& pipe_name() const { return pipe_name_; }

    // Limits, set before the first request. The request limit bounds what is sent to the worker
    // only (default default_pipe_max_string_size).
    void set_max_request_size(std::uint64_t size);
    void set_start_timeout(std::chrono::milliseconds timeout);
    void set_answer_timeout(std::chrono::milliseconds timeout);

    bool try_claim() { return !busy_.exchange(true); }
    bool is_busy() const { return busy_.load(); }

    void lock() ACQUIRE(mutex_);
    void unlock() RELEASE(mutex_);
    void prepare() REQUIRES(mutex_);

    void handle_request(const std::string& client_id, const std::string& request_text,
                        dm_request_outcome& outcome) EXCLUDES(mutex_);

    // The running worker's process id, or -1 (for logs and tests; does not wait for the lock).
    pid_t worker_pid() const { return worker_pid_.load(); }

    // True when "exit" was sent and the caller should finish_stop() after the grace period.
    bool request_exit() EXCLUDES(mutex_);
    void finish_stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);
    void stop(std::chrono::milliseconds grace) EXCLUDES(mutex_);

  private:
    void forward(const std::string& client_id, const std::string& request_text,
                 dm_request_outcome& outcome) REQUIRES(mutex_);
    // Reaps a worker that has gone (or kills it), so that prepare() starts a new one.
    void retire_worker(const char* reason) REQUIRES(mutex_);
    bool worker_alive() REQUIRES(mutex_);
    void start_worker() REQUIRES(mutex_);
    // Waits until the worker's answer to request `number` comes (or the read deadline, which
    // the reads then report). When `stop` is asked for meanwhile, the worker is told to stop
    // that request; one that has not answered within worker_stop_grace is given up and the
    // stop's failure raised.
    void await_answer(const util::dm_request_stop& stop, std::uint32_t number,
                      std::optional<std::chrono::steady_clock::time_point> deadline)
        REQUIRES(mutex_);

    std::string program_path_;
    std::vector<std::string> arguments_;
    std::string command_line_;
    std::string pipe_name_;
    std::uint64_t max_start_tries_ = 1;

    dm_timed_mutex mutex_;
    std::atomic<bool> busy_{false};
    util::dm_pipe pipe_ GUARDED_BY(mutex_);
    bool connected_ GUARDED_BY(mutex_) = false;
    platform::dm_process process_ GUARDED_BY(mutex_);
    std::atomic<pid_t> worker_pid_{-1};  // process_'s id, readable without the lock
    std::chrono::milliseconds start_timeout_ GUARDED_BY(mutex_) = default_worker_start_timeout;
    std::uint64_t max_request_size_ GUARDED_BY(mutex_) = util::default_pipe_max_string_size;
    std::chrono::milliseconds answer_timeout_ GUARDED_BY(mutex_){0};  // 0: none
    // Requests written to the current worker (its requests are numbered from 1 on both sides).
    std::uint32_t sent_requests_ GUARDED_BY(mutex_) = 0;
    bool given_up_for_stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace qel::dm::server
