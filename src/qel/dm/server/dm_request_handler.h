// dm_request_handler: the listener, the client list, and the pool of request threads of a
// standalone (or master) server. A class with static members only: there is one per process.
//
// start(parameters) (standalone form) takes the limits from the initialization file, writes
// "port=<port>" to standard output and runs start_listen(port) on the calling (main) thread: it
// starts the first request thread, opens the listener (on "bind_address", loopback when absent;
// "listening on <address>:<port>" is logged) and accepts clients until a failure, which it raises
// as DM_SYS_FAILED_STARTING_RECEIVING_REQUEST; it never returns otherwise. Temporary accept
// failures (descriptors or memory exhausted, see platform::is_temporary_accept_error) are logged
// once per burst and retried after a short pause; the soft descriptor limit is raised to the hard
// one before listening. A connection beyond "max_connections" clients is closed at once, with a log
// line. After terminate() the
// accept loop stops for good without raising (the process is about to end).
//
// Requests are served by a pool of request threads, never more than "request_parallel_max_num"
// (two when it is 1, see below); the pool grows as requests find every thread busy and its threads
// live as long as the process. A free request thread takes queued requests from the clients in
// turn (round robin, one per client per turn, under clients_lock); queuing a request hands it to a
// waiting thread (one that still watches for work takes it without a wake-up, a sleeping one is
// woken) or starts one more thread below the limit. Sleeping threads also look again every 200 ms.
// A request thread (process_request) has the request executed, acts on the built-in requests, sends
// the response to the requesting client (if it is still connected) and the event to every client
// registered at the request's session. Sending queues the frame for the client's own writer and
// never waits for the peer (dm_client_handler), so a client that does not read holds no request
// thread. A send that fails ends only that client's connection: the response failing does not keep
// the event from the session, and the event goes on to the other clients. A disconnected client's
// last running request deletes the proxies the client created.
//
// Cost classes (dm_rpc_function_table.h): heavy requests - scans, sorts, statistics, derived
// tables - run on at most dm_heavy_request_threads(n) of the n request threads, n - max(1, n/4),
// so that at least a quarter of the threads (one at least) are left to light ones: echo,
// sessions, pages and table information never queue behind sorts. A heavy request taken when
// every heavy place is taken waits (in the order taken, across clients) without holding a thread,
// and the thread serves other clients meanwhile; a finishing heavy request's thread takes the
// oldest waiting one. Requests of one client start in the order they came: a client whose taken
// request has not started yet (is being classed, or waits for a heavy place) gives no further
// request. With "request_parallel_max_num" 1 there is one heavy place and one more thread beside
// it, for one light request of another client at a time; light requests are then served one at a
// time, in turn, and a client's requests one after the other, so that its answers come in the
// order of its requests, as with one thread. The request type is read
// from the text without parsing it whole (an unusual text is parsed); one the table does not hold
// is light.
//
// With "http_port" set, both forms first start the HTTP port (dm_http_server: the front end's
// files and WebSocket clients, which join the same client list and request threads) and write
// "http_port=<port>" after the "port=" line.
//
// start_master(parameters, workers, executor, on_terminate) is the master form (see below).
// configure() is the seam for the modes: the executor decides where a request runs (this
// process, or a worker process in master mode), and on_terminate ends what the mode started.
//
// Locks (annotated in dm_request_handler.cpp and dm_client_handler.h): clients_lock guards the
// client list, the round-robin cursor, every client's session registrations and running-request
// count and the popping of the queues; dispatch_lock guards the counts of waiting request threads
// and pairs with `request_available`. The two are never held together, and neither is held while
// a frame is queued for a client or a socket is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/server/dm_client_handler.h"
#include "qel/dm/server/dm_request_processor.h"

namespace qel::dm::server {

class dm_server_parameter;

using dm_request_executor = std::function<void(
    const std::string& client_id, const std::string& request_text, dm_request_outcome& outcome)>;

struct dm_request_handler_config {
    bool is_master = false;
    std::uint64_t request_parallel_max_num = 1;
    // At most this many request threads whatever the above gives (a master's workers).
    std::uint64_t max_request_threads = UINT64_MAX;
    std::uint64_t request_queue_max_size = 1000;
    std::uint64_t request_max_size = 268435456;
    std::uint64_t request_queue_max_bytes = std::uint64_t{1} << 30;  // per client
    int send_timeout_ms = 10000;  // a write to a client without progress; 0: no time-out
    // Bytes of frames waiting for one client's writer (see dm_client_handler).
    std::uint64_t client_output_max_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_connections = 1000;  // connected clients at once; more are closed at once
    // How long one request may run before it is stopped (see util::dm_request_stop); 0: no limit.
    std::uint64_t request_time_budget_ms = 0;
    std::string bind_address;            // empty: any local address
    dm_request_executor executor;        // empty: dm_request_processor in this process
    std::function<void()> on_terminate;  // called by terminate(); may be empty
};

// The request threads for a "request_parallel_max_num" of n: n, and 2 for 1 (the second serves
// light requests only). A master has as many workers.
std::uint64_t dm_request_threads(std::uint64_t request_parallel_max_num);
// How many of them heavy requests may take at once: n - max(1, n/4), and 1 for 1.
std::uint64_t dm_heavy_request_threads(std::uint64_t request_parallel_max_num);

class dm_request_handler {
  public:
    dm_request_handler() = delete;

    // Standalone form (see above). Does not return.
    [[noreturn]] static void start(dm_server_parameter& parameters);
    // Master form: the limits of the standalone form, with at most `workers` request threads (the
    // pool's size, dm_request_threads(n) of its "request_parallel_max_num"),
    // each request run by `executor` (a worker) and `on_terminate` called by terminate(). The
    // built-in requests are acted on here, on the worker's outcome, and events fanned out to the
    // clients of the session as in the standalone form. Does not return.
    [[noreturn]] static void start_master(dm_server_parameter& parameters, std::uint64_t workers,
                                          dm_request_executor executor,
                                          std::function<void()> on_terminate);

    // The limits of an initialization file (checked first, see dm_server_parameter::check_limits).
    static dm_request_handler_config config_from(dm_server_parameter& parameters);
    static void configure(dm_request_handler_config config);
    [[noreturn]] static void start_listen(std::uint16_t port);
    static void terminate();

    // --- used by the client handlers and request threads ------------------------------------
    static std::shared_ptr<dm_client_handler> find_client(const std::string& client_id)
        EXCLUDES(clients_lock);
    // Adds a client whose receive loop the caller runs (the HTTP port's WebSocket clients); false,
    // with the log line of a refused connection, beyond "max_connections".
    static bool add_client(const std::shared_ptr<dm_client_handler>& client) EXCLUDES(clients_lock);
    static void unregister_client(const dm_client_handler& client) EXCLUDES(clients_lock);
    // Clients registered at `session_id`, in client-list order.
    static std::vector<std::shared_ptr<dm_client_handler>> clients_at_session(
        const std::string& session_id) EXCLUDES(clients_lock);
    static void notify_request_available();
    static void process_request(std::unique_ptr<dm_process_request_param> item)
        EXCLUDES(clients_lock);

    static std::uint64_t request_max_size();

  private:
    [[noreturn]] static void listen_on_configured_port(dm_server_parameter& parameters);
    static void register_client(platform::socket_handle socket) EXCLUDES(clients_lock);
    static bool start_request_thread();
    [[noreturn]] static void request_thread_loop();
    // The oldest waiting request of a class with a free place, else the next client's next
    // request that finds a place free of its class (those that find none are left waiting),
    // else null. The request returned has its place.
    static std::unique_ptr<dm_process_request_param> take_next_request() EXCLUDES(clients_lock);
    // Runs a request that has its place, then frees the place.
    static void dispatch_request(std::unique_ptr<dm_process_request_param> item)
        EXCLUDES(clients_lock);
};

}  // namespace qel::dm::server
