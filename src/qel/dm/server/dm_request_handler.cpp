#include "qel/dm/server/dm_request_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/server/dm_http_server.h"
#include "qel/dm/server/dm_request_type_scan.h"
#include "qel/dm/server/dm_server.h"
#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/server/dm_wire_protocol.h"
#include "qel/dm/util/dm_error_messages.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_request_stop.h"

namespace qel::dm::server {

util::dm_mutex clients_lock;

namespace {

constexpr int listen_backlog = 30;
constexpr auto dispatch_wait = std::chrono::milliseconds(200);
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// Set by configure() before any thread starts; read-only afterwards.
dm_request_handler_config config;

std::atomic<platform::socket_handle> listening_socket{platform::invalid_socket};
std::atomic<bool> terminating{false};
std::once_flag pool_started;

std::vector<std::shared_ptr<dm_client_handler>> clients GUARDED_BY(clients_lock);
std::size_t round_robin_cursor GUARDED_BY(clients_lock) = 0;

// Cost classes. A request is classed by its type when it is received. Taken from its client's
// queue, a heavy request runs when fewer than heavy_limit() heavy ones run and none waits
// before it; otherwise it waits in `waiting` (its client `held`, giving no further request, so
// that a client's requests start in the order they came) for the next request thread that finds
// a heavy place free, and the thread goes on to other requests. So heavy requests never take the
// last reserved threads. Light requests have a place on every thread, except with one request
// thread: then one light request runs at a time (beside at most one heavy), as on one thread, and
// others wait likewise. `taken` counts a client's requests from the queue to their end (with one
// request thread per client at a time, see one_request_per_client()). An entry exists while a
// request of its client is taken, which holds the client: its address is not reused meanwhile.
struct client_turn {
    std::uint64_t taken = 0;
    bool held = false;
};
std::unordered_map<const dm_client_handler*, client_turn> client_turns GUARDED_BY(clients_lock);
// Per cost class (light 0, heavy 1): the requests waiting for a place and those running.
std::deque<std::unique_ptr<dm_process_request_param>> waiting[2] GUARDED_BY(clients_lock);
std::uint64_t running[2] GUARDED_BY(clients_lock) = {0, 0};

// The request threads: a pool that grows on demand up to thread_limit() and never shrinks. A thread
// that finds no queued request first watches for one for a short while
// (`spinning_threads`), then sleeps on request_available (`idle_threads`). Queuing a request
// hands it to one of them - a watching one sees it at once, a sleeping one is woken - by moving
// that thread to `spin_signals` or `wake_signals`; when every thread is busy or already called,
// one more is started. So each queued request has a thread of its own on the way, as with a
// thread per request. `wake_count` changes on every queued request, so that one queued between
// a thread's last look at the queues and its wait is not missed.
util::dm_mutex dispatch_lock;
std::condition_variable_any request_available;
std::atomic<std::uint64_t> wake_count{0};
std::uint64_t spinning_threads GUARDED_BY(dispatch_lock) = 0;
std::uint64_t spin_signals GUARDED_BY(dispatch_lock) = 0;
std::uint64_t idle_threads GUARDED_BY(dispatch_lock) = 0;
std::uint64_t wake_signals GUARDED_BY(dispatch_lock) = 0;
std::atomic<std::uint64_t> pool_size{0};

// How long a request thread watches for the next request before it sleeps: about one round trip
// of a client that sends its next request as soon as it has the answer, so that such a client's
// requests are taken without a wake-up.
constexpr auto spin_time = std::chrono::microseconds(100);

std::string without_final_line_feed(const std::string& text) {
    return (!text.empty() && text.back() == '\n') ? text.substr(0, text.size() - 1) : text;
}

void execute_in_process(const std::string& client_id, const std::string& request_text,
                        dm_request_outcome& outcome) {
    dm_request_processor processor;
    processor.process(client_id, request_text, outcome);
}

// The accept loop's end after terminate(): the terminating thread is ending the process.
[[noreturn]] void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::uint64_t positive_or(std::int64_t value, std::uint64_t fallback) {
    return value > 0 ? static_cast<std::uint64_t>(value) : fallback;
}

std::uint64_t thread_limit() {
    return std::min(dm_request_threads(config.request_parallel_max_num),
                    config.max_request_threads);
}

std::uint64_t heavy_limit() {
    return std::min(dm_heavy_request_threads(config.request_parallel_max_num), thread_limit());
}

std::uint64_t place_limit(int heavy) {
    if (heavy) return heavy_limit();
    return config.request_parallel_max_num <= 1 ? 1 : thread_limit();
}

// With one request thread (and the reserved one beside it) a client's requests run one after
// the other, as they did on that one thread: its answers come in the order of its requests.
bool one_request_per_client() {
    return config.request_parallel_max_num <= 1;
}

}  // namespace

std::uint64_t dm_request_threads(std::uint64_t request_parallel_max_num) {
    return request_parallel_max_num <= 1 ? 2 : request_parallel_max_num;
}

std::uint64_t dm_heavy_request_threads(std::uint64_t request_parallel_max_num) {
    if (request_parallel_max_num <= 1) return 1;
    return request_parallel_max_num - std::max<std::uint64_t>(1, request_parallel_max_num / 4);
}

dm_request_handler_config dm_request_handler::config_from(dm_server_parameter& parameters) {
    parameters.check_limits();
    dm_request_handler_config limits;
    limits.request_parallel_max_num = positive_or(parameters.request_parallel_max_num(), 1);
    const std::int64_t queue_size = parameters.request_queue_max_size();
    limits.request_queue_max_size = queue_size > 0 ? static_cast<std::uint64_t>(queue_size) : 0;
    limits.request_max_size = positive_or(parameters.request_max_size(), 1);
    limits.send_timeout_ms =
        static_cast<int>(std::clamp<std::int64_t>(parameters.send_timeout_ms(), 0, 86400000));
    limits.max_connections = positive_or(parameters.max_connections(), 1);
    limits.request_queue_max_bytes = positive_or(parameters.request_queue_max_bytes(), 1);
    limits.client_output_max_bytes = positive_or(parameters.client_output_max_bytes(), 1);
    limits.bind_address = parameters.bind_address();
    std::int64_t budget = 0;
    if (parameters.request_time_budget_ms(budget) && budget > 0)
        limits.request_time_budget_ms = static_cast<std::uint64_t>(budget);
    return limits;
}

void dm_request_handler::start(dm_server_parameter& parameters) {
    configure(config_from(parameters));
    listen_on_configured_port(parameters);
}

void dm_request_handler::start_master(dm_server_parameter& parameters, std::uint64_t workers,
                                      dm_request_executor executor,
                                      std::function<void()> on_terminate) {
    dm_request_handler_config master = config_from(parameters);
    master.is_master = true;
    master.max_request_threads = std::max<std::uint64_t>(workers, 1);
    master.executor = std::move(executor);
    master.on_terminate = std::move(on_terminate);
    configure(std::move(master));
    listen_on_configured_port(parameters);
}

void dm_request_handler::listen_on_configured_port(dm_server_parameter& parameters) {
    const std::uint16_t port = parameters.get_port();
    const std::uint16_t http_port = parameters.http_port();
    if (http_port != 0) {
        dm_http_config http;
        http.bind_address = config.bind_address;
        http.port = http_port;
        http.root_path = parameters.http_root_path();
        http.allowed_origins = parameters.http_allowed_origins();
        http.max_connections = config.max_connections;
        http.send_timeout_ms = config.send_timeout_ms;
        http.request_queue_max_size = config.request_queue_max_size;
        http.request_max_size = config.request_max_size;
        http.request_queue_max_bytes = config.request_queue_max_bytes;
        http.client_output_max_bytes = config.client_output_max_bytes;
        http.add_client = &dm_request_handler::add_client;
        dm_http_server::start(std::move(http));
    }
    std::cout << "port=" << port << std::endl;
    if (http_port != 0) std::cout << "http_port=" << http_port << std::endl;
    start_listen(port);
}

void dm_request_handler::configure(dm_request_handler_config new_config) {
    config = std::move(new_config);
    if (!config.executor) config.executor = execute_in_process;
}

std::uint64_t dm_request_handler::request_max_size() {
    return config.request_max_size;
}

void dm_request_handler::start_listen(std::uint16_t port) {
    DM_LOG(info) << "dm_request_handler::start_listen(): port=" << port;
    const long descriptor_limit = platform::raise_descriptor_limit();
    DM_LOG(info) << "descriptor limit=" << descriptor_limit
                 << " max_connections=" << config.max_connections;
    // The first request thread is started here, so that a server that cannot have one does not
    // start at all; more follow as requests find every thread busy.
    std::call_once(pool_started, [] {
        if (!start_request_thread()) {
            throw util::dm_exception(util::DM_SYS_FAILED_CREATING_THREAD, "request thread");
        }
    });
    try {
        std::string failed_step;
        platform::socket_handle listener =
            platform::open_listener(config.bind_address, port, listen_backlog, failed_step);
        if (listener == platform::invalid_socket) {
            const int error = platform::last_socket_error();
            DM_LOG(error) << "fail to " << failed_step << "(): error=" << error
                          << " bind_address=" << config.bind_address;
            throw util::dm_exception(util::DM_SYS_FAILED_STARTING_RECEIVING_REQUEST,
                                     "error=" + std::to_string(error));
        }
        listening_socket = listener;
        DM_LOG(info) << "listening on " << config.bind_address << ":"
                     << platform::local_port(listener);
        bool accept_failing = false;  // within a burst of temporary failures
        for (;;) {
            std::uint32_t peer_port = 0;
            platform::socket_handle accepted = platform::accept_connection(listener, peer_port);
            if (accepted == platform::invalid_socket) {
                if (terminating) park_forever();
                const int error = platform::last_socket_error();
                if (platform::is_temporary_accept_error(error)) {
                    if (!accept_failing) {
                        DM_LOG(error) << "fail to accept, retrying: error=" << error;
                        accept_failing = true;
                    }
                    std::this_thread::sleep_for(accept_retry_pause);
                    continue;
                }
                util::raise_logged(util::DM_SYS_FAILED_STARTING_RECEIVING_REQUEST,
                                   "fail to accept: ", "error=" + std::to_string(error));
            }
            if (terminating) {
                platform::close_socket(accepted);
                park_forever();
            }
            if (accept_failing) {
                DM_LOG(info) << "accept works again";
                accept_failing = false;
            }
            DM_LOG(trace) << "dstaddr.sin_port=" << peer_port << " accepted_socket=" << accepted;
            register_client(accepted);
        }
    } catch (const std::exception& e) {
        platform::socket_handle listener = listening_socket.exchange(platform::invalid_socket);
        platform::close_socket(listener);
        DM_LOG(error) << "fail to dm_request_handler::start(" << port << "):" << e.what();
        throw util::dm_exception(util::DM_SYS_FAILED_STARTING_RECEIVING_REQUEST, e);
    }
}

bool dm_request_handler::add_client(const std::shared_ptr<dm_client_handler>& client) {
    util::dm_mutex_scope guard(clients_lock);
    if (clients.size() >= config.max_connections) {
        DM_LOG(warning) << "connection refused: max_connections=" << config.max_connections
                        << " reached";
        return false;
    }
    clients.push_back(client);
    DM_LOG(debug) << "REGISTER CLIENT: client_id=" << client->get_client_id();
    return true;
}

void dm_request_handler::register_client(platform::socket_handle socket) {
    util::dm_mutex_scope guard(clients_lock);
    if (clients.size() >= config.max_connections) {
        DM_LOG(warning) << "connection refused: max_connections=" << config.max_connections
                        << " reached";
        platform::close_socket(socket);
        return;
    }
    auto client = std::make_shared<dm_client_handler>(
        socket, config.request_queue_max_size, config.request_max_size, config.send_timeout_ms,
        config.request_queue_max_bytes, config.client_output_max_bytes);
    clients.push_back(client);
    try {
        std::thread([client]() mutable {
            client->receive_loop();
            client.reset();
        }).detach();
    } catch (const std::system_error& e) {
        // One connection that cannot get its thread is refused; the server keeps serving.
        DM_LOG(error) << "fail to CreateThread(): error=" << e.code().value();
        clients.pop_back();
        platform::shutdown_socket(socket);
        return;
    }
    DM_LOG(debug) << "REGISTER CLIENT: client_id=" << client->get_client_id();
}

void dm_request_handler::terminate() {
    terminating = true;
    {
        util::dm_mutex_scope guard(clients_lock);
        clients.clear();
    }
    platform::socket_handle listener = listening_socket.exchange(platform::invalid_socket);
    // shutdown wakes the accept call blocked on the socket; close alone would not.
    platform::shutdown_socket(listener);
    platform::close_socket(listener);
    if (config.on_terminate) config.on_terminate();
    DM_LOG(info) << "qel::dm::server::dm_request_handler::terminate()";
}

std::shared_ptr<dm_client_handler> dm_request_handler::find_client(const std::string& client_id) {
    util::dm_mutex_scope guard(clients_lock);
    for (const auto& client : clients) {
        if (client->get_client_id() == client_id) return client;
    }
    return nullptr;
}

void dm_request_handler::unregister_client(const dm_client_handler& client) {
    util::dm_mutex_scope guard(clients_lock);
    auto found = std::find_if(clients.begin(), clients.end(),
                              [&](const auto& c) { return c.get() == &client; });
    if (found == clients.end()) return;
    const std::size_t position = static_cast<std::size_t>(found - clients.begin());
    clients.erase(found);
    // Keep the turn where it was: the client after the removed one moved up into its place.
    if (round_robin_cursor > position) --round_robin_cursor;
    DM_LOG(debug) << "UNREGISTER CLIENT: client_id=" << client.get_client_id();
}

std::vector<std::shared_ptr<dm_client_handler>> dm_request_handler::clients_at_session(
    const std::string& session_id) {
    std::vector<std::shared_ptr<dm_client_handler>> found;
    util::dm_mutex_scope guard(clients_lock);
    for (const auto& client : clients) {
        if (client->has_session_id(session_id)) {
            DM_LOG(debug) << "### client=id=" << client->get_client_id();
            found.push_back(client);
        }
    }
    return found;
}

void dm_request_handler::notify_request_available() {
    wake_count.fetch_add(1);
    {
        util::dm_mutex_scope guard(dispatch_lock);
        if (spinning_threads > 0) {
            --spinning_threads;
            ++spin_signals;
            return;
        }
        if (idle_threads > 0) {
            --idle_threads;
            ++wake_signals;
            request_available.notify_one();
            return;
        }
    }
    // Every request thread is busy or already called: one more, while the pool is below its limit.
    start_request_thread();
}

bool dm_request_handler::start_request_thread() {
    std::uint64_t size = pool_size.load();
    do {
        if (size >= thread_limit()) return false;
    } while (!pool_size.compare_exchange_weak(size, size + 1));
    try {
        std::thread request_thread(request_thread_loop);
        std::ostringstream id;
        id << request_thread.get_id();
        DM_LOG(trace) << "CreateThread(): thread_id=" << id.str();
        request_thread.detach();
        return true;
    } catch (const std::system_error& e) {
        // The pool stays smaller; the requests wait for the threads it has.
        DM_LOG(error) << "fail to CreateThread(): error=" << e.code().value();
        pool_size.fetch_sub(1);
        return false;
    }
}

std::unique_ptr<dm_process_request_param> dm_request_handler::take_next_request() {
    util::dm_mutex_scope guard(clients_lock);
    for (int heavy : {1, 0}) {
        if (waiting[heavy].empty() || running[heavy] >= place_limit(heavy)) continue;
        std::unique_ptr<dm_process_request_param> item = std::move(waiting[heavy].front());
        waiting[heavy].pop_front();
        ++running[heavy];
        client_turns[item->owner.get()].held = false;
        return item;
    }
    const std::size_t count = clients.size();
    // After a request left waiting, the turn goes on from the client after its own.
    std::optional<std::size_t> next_turn;
    for (std::size_t visited = 0; visited < count; ++visited) {
        if (round_robin_cursor >= count) round_robin_cursor = 0;
        const std::shared_ptr<dm_client_handler>& client = clients[round_robin_cursor];
        ++round_robin_cursor;
        auto turn = client_turns.find(client.get());
        if (turn != client_turns.end() &&
            (turn->second.held || (one_request_per_client() && turn->second.taken > 0)))
            continue;
        if (auto item = client->pop_request()) {
            client->request_started();
            client_turn& taken = client_turns[client.get()];
            ++taken.taken;
            item->owner = client;
            // The place is taken in the same hold of the lock as the request: a request taken
            // later can never run before one that waits.
            const int heavy = item->heavy;
            if (!waiting[heavy].empty() || running[heavy] >= place_limit(heavy)) {
                DM_LOG(trace) << "request waits for a place: client_id=" << client->get_client_id()
                              << " heavy=" << heavy << " running=" << running[heavy];
                taken.held = true;
                waiting[heavy].push_back(std::move(item));
                next_turn = round_robin_cursor;
                continue;
            }
            ++running[heavy];
            return item;
        }
    }
    if (next_turn) round_robin_cursor = *next_turn;
    return nullptr;
}

void dm_request_handler::dispatch_request(std::unique_ptr<dm_process_request_param> item) {
    const std::shared_ptr<dm_client_handler> owner = item->owner;
    const int heavy = item->heavy;
    // Its client may give the next request now: a thread that passed it by is told.
    if (!one_request_per_client() && owner->pending_count() > 0) notify_request_available();
    if (!item->stoppable) {
        // Light requests store state and end quickly: they run to their end.
        process_request(std::move(item));
    } else {
        // Stopped when its client disconnects, or when its time budget runs out.
        util::dm_request_stop stop(config.request_time_budget_ms);
        std::optional<util::dm_request_deadline> deadline;
        if (config.request_time_budget_ms > 0)
            deadline.emplace(stop, std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(config.request_time_budget_ms));
        {
            util::dm_mutex_scope guard(clients_lock);
            owner->add_running_stop(stop);
        }
        util::dm_request_stop_scope running(&stop);
        process_request(std::move(item));
        util::dm_mutex_scope guard(clients_lock);
        owner->remove_running_stop(stop);
    }
    {
        util::dm_mutex_scope guard(clients_lock);
        --running[heavy];
        auto turn = client_turns.find(owner.get());
        if (turn != client_turns.end() && --turn->second.taken == 0) client_turns.erase(turn);
    }
    // This thread looks for the next request itself; a waiting one, or the next request of
    // a client passed by meanwhile, may need one more.
    bool more = false;
    {
        util::dm_mutex_scope guard(clients_lock);
        for (int cls : {0, 1})
            more = more || (!waiting[cls].empty() && running[cls] < place_limit(cls));
    }
    if (more || (one_request_per_client() && owner->pending_count() > 0))
        notify_request_available();
}

void dm_request_handler::request_thread_loop() {
    for (;;) {
        const std::uint64_t seen = wake_count.load();
        if (auto item = take_next_request()) {
            dispatch_request(std::move(item));
            continue;
        }
        // Watch for a while without sleeping. (Spinning plus its signals is the number of
        // watching threads, idle plus its signals the number of sleeping ones: a thread leaves
        // the one count or its signals.)
        {
            util::dm_mutex_scope guard(dispatch_lock);
            ++spinning_threads;
        }
        const auto spin_end = std::chrono::steady_clock::now() + spin_time;
        while (wake_count.load() == seen && std::chrono::steady_clock::now() < spin_end)
            std::this_thread::yield();
        util::dm_mutex_scope guard(dispatch_lock);
        if (spin_signals > 0) {
            --spin_signals;
            continue;
        }
        --spinning_threads;
        if (wake_count.load() != seen) continue;
        ++idle_threads;
        request_available.wait_for(dispatch_lock, dispatch_wait, [&]() REQUIRES(dispatch_lock) {
            return wake_signals > 0 || wake_count.load() != seen;
        });
        if (wake_signals > 0) {
            --wake_signals;
        } else {
            --idle_threads;
        }
    }
}

void dm_request_handler::process_request(std::unique_ptr<dm_process_request_param> item) {
    try {
        std::shared_ptr<dm_client_handler> client =
            item->owner ? item->owner : find_client(item->client_id);
        dm_request_outcome outcome;
        config.executor(item->client_id, item->request_text, outcome);

        const rpcf::dm_rpc_builtin builtin =
            rpcf::dm_rpc_function_table::builtin_of(outcome.request_type);
        if (builtin == rpcf::dm_rpc_builtin::shutdown_server) {
            dm_server::terminate_signal_handler(0);
        }

        if (client && client->is_connected()) {
            if (builtin == rpcf::dm_rpc_builtin::register_at_session) {
                util::dm_mutex_scope guard(clients_lock);
                client->add_session_id(outcome.param_session_id);
            } else if (builtin == rpcf::dm_rpc_builtin::unregister_at_session) {
                // A session the client is not registered at is refused with an answer: a client
                // that waits for one must not wait for ever.
                try {
                    util::dm_mutex_scope guard(clients_lock);
                    client->remove_session_id(outcome.param_session_id);
                } catch (const util::dm_exception& e) {
                    DM_LOG(error) << "fail to dm_request_handler::process_request(): "
                                  << util::log_text(e.what())
                                  << " payload=" << util::log_text(item->request_text);
                    util::dm_assoc_data response;
                    util::dm_assoc_data no_event;
                    util::append_error_messages(response, no_event, e);
                    outcome.response = response.to_string();
                }
            }
        }

        if (!outcome.response.empty() && client && client->is_connected()) {
            DM_LOG(debug) << "SEND RES: request_id=" << util::log_text(outcome.request_id)
                          << " request_type=" << util::log_text(outcome.request_type);
            try {
                // The response's text is not needed again: the frame is built in its buffer.
                client->send_frame(std::make_shared<const std::string>(
                    make_reply_frame('R', outcome.request_id, std::move(outcome.response))));
            } catch (const std::exception& e) {
                DM_LOG(error) << "fail to send response: client_id=" << item->client_id
                              << " request_id=" << util::log_text(outcome.request_id) << " "
                              << e.what();
            }
        }

        if (!outcome.event.empty()) {
            const auto targets = clients_at_session(outcome.session_id);
            DM_LOG(debug) << "SEND EVENT: request_id=" << util::log_text(outcome.request_id)
                          << " request_type=" << util::log_text(outcome.request_type)
                          << " client_count=" << targets.size()
                          << " content=" << util::log_text(without_final_line_feed(outcome.event));
            if (!targets.empty()) {
                // One frame, shared by the queues of every target.
                const auto frame = std::make_shared<const std::string>(
                    make_reply_frame('E', outcome.request_id, std::string_view(outcome.event)));
                // One client that cannot take the event does not keep it from the others.
                for (const auto& target : targets) {
                    try {
                        target->send_frame(frame);
                    } catch (const std::exception& e) {
                        DM_LOG(error) << "fail to send event: client_id=" << target->get_client_id()
                                      << " request_id=" << util::log_text(outcome.request_id) << " "
                                      << e.what();
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to dm_request_handler::process_request(): "
                      << util::log_text(e.what())
                      << " payload=" << util::log_text(item->request_text);
    }
    // The client's last request after its disconnect deletes the proxies it may have created.
    if (std::shared_ptr<dm_client_handler> owner = std::move(item->owner)) {
        bool last = false;
        {
            util::dm_mutex_scope guard(clients_lock);
            last = owner->request_ended();
        }
        if (last) owner->delete_proxies();
    }
    item.reset();
}

}  // namespace qel::dm::server
