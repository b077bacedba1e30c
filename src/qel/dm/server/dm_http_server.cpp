/*
 * Serves static files over HTTP and turns upgrade requests for /ws into WebSocket clients. start()
 * fills the settings, opens the listener and leaves accept_loop() on a detached thread, which
 * gives each admitted connection a detached thread in serve_connection(). That thread drives an
 * io_context of its own, so asynchronous operations with time-outs are waited for as if they
 * blocked. A request ends in file_response() and write_response(), or in become_websocket(), which
 * hands over the stream together with its io_context. config and root_real must be complete before
 * the accept thread exists, since they are read without a lock; open_connections is the only
 * shared state that changes later.
 */
#include "qel/dm/server/dm_http_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "qel/dm/platform/dm_regular_file.h"
#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/server/dm_http_files.h"
#include "qel/dm/server/dm_websocket_client.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Views the same characters without copying them, so the result holds only as long as the message
// it came from.
std::string_view to_std(beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

constexpr int listen_backlog = 30;
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// Set by start() before the accept thread starts; read-only afterwards.
dm_http_config config;
std::string root_real;  // the root folder with symbolic links resolved; "" = no files
// accept_loop() adds one before it starts a thread. Each admitted connection gives its one back
// exactly once: in become_websocket() when it becomes a client, otherwise where serve_connection()
// ends, or in accept_loop() when the thread cannot start.
std::atomic<std::uint64_t> open_connections{0};

using request_type = http::request<http::empty_body>;
using response_type = http::response<http::string_body>;

// The real path of `path`, or "" when it does not resolve.
std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath() needs every part of the path to exist, so a missing file also gives "", which
    // file_response() answers with 404.
    if (::realpath(path.c_str(), resolved) == nullptr) return "";
    return resolved;
}

// Runs the connection's io_context until the operation started by `start` completes.
template <class Start>
beast::error_code run_operation(net::io_context& io, Start start) {
    // The handler writes to these two locals by reference, so this function must not return before
    // the handler has run.
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code error, std::size_t) {
        ec = error;
        done = true;
    });
    while (!done) {
        // An io_context that runs out of work is stopped, and run_one() then returns at once.
        // Without the restart, the second operation on a connection would never be run and this
        // loop would spin for ever. One run_one() may also run just an intermediate step, so
        // `done` decides and not its return value.
        if (io.stopped()) io.restart();
        io.run_one();
    }
    return ec;
}

response_type make_response(http::status status, unsigned version, bool keep_alive) {
    response_type response{status, version};
    response.set(http::field::server, "dm_server");
    response.set(http::field::cache_control, "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    // The answer itself carries the decision: serve_connection() asks the response, not the
    // request, whether to read on. For HTTP/1.1, false adds "Connection: close".
    response.keep_alive(keep_alive);
    return response;
}

response_type error_response(http::status status, unsigned version, bool keep_alive) {
    response_type response = make_response(status, version, keep_alive);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // For 404 the body is "Not Found" and a line feed, 10 bytes, which prepare_payload() enters as
    // Content-Length.
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.prepare_payload();
    return response;
}

response_type file_response(const request_type& request) {
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    // The method is checked before the target and the root folder, so a POST gets 405 even when no
    // files are served.
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response_type response =
            error_response(http::status::method_not_allowed, version, keep_alive);
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    std::string path;
    if (!request_file_path(to_std(request.target()), path)) {
        return error_response(http::status::bad_request, version, keep_alive);
    }
    if (root_real.empty()) return error_response(http::status::not_found, version, keep_alive);
    // The file must still be inside the folder once links are resolved.
    const std::string resolved = real_path(root_real + path);
    // The prefix alone is not enough. With the root "/srv/web", a link to "/srv/web2/x" passes the
    // comparison but has "2" at index 8 where a "/" must stand. The size test comes first so that
    // this index exists, and it also turns away the "" of a path that did not resolve.
    if (resolved.size() <= root_real.size() ||
        resolved.compare(0, root_real.size(), root_real) != 0 ||
        resolved[root_real.size()] != '/') {
        return error_response(http::status::not_found, version, keep_alive);
    }
    std::string content;
    int error = 0;
    if (!platform::read_regular_file(resolved, dm_http_server::file_size_limit, content, error)) {
        return error_response(http::status::not_found, version, keep_alive);
    }
    response_type response = make_response(http::status::ok, version, keep_alive);
    // The type follows the name that was requested, not the name a symbolic link leads to.
    response.set(http::field::content_type, std::string(content_type_of(path)));
    // HEAD announces the length that GET would send but leaves the body empty; prepare_payload()
    // would enter the empty body's length instead.
    if (request.method() == http::verb::head) {
        response.content_length(content.size());
    } else {
        response.body() = std::move(content);
        response.prepare_payload();
    }
    return response;
}

// Sends the whole response and returns false when that fails or times out. The deadline set here
// replaces the one left from reading the request; a send time-out of 0 or less means no deadline.
// The response is only referenced during the write, which is over when run_operation() returns.
bool write_response(net::io_context& io, beast::tcp_stream& stream, response_type& response) {
    if (config.send_timeout_ms > 0) {
        stream.expires_after(std::chrono::milliseconds(config.send_timeout_ms));
    } else {
        stream.expires_never();
    }
    const beast::error_code ec = run_operation(
        io, [&](auto handler) { http::async_write(stream, response, std::move(handler)); });
    return !ec;
}

// Hands the connection to a new WebSocket client and runs its receive loop on this thread. The
// emptied stream is destroyed at once, while the io_context its timers belong to (now the
// client's) still exists.
void become_websocket(std::unique_ptr<net::io_context> io,
                      std::unique_ptr<beast::tcp_stream> stream, request_type request) {
    auto client = std::make_shared<dm_websocket_client>(
        std::move(io), std::move(*stream), std::move(request), config.request_queue_max_size,
        config.request_max_size, config.send_timeout_ms, config.request_queue_max_bytes,
        config.client_output_max_bytes);
    stream.reset();
    // Counted as a client from here on.
    open_connections.fetch_sub(1);
    if (!config.add_client || !config.add_client(client)) return;  // closed with the client
    // The local pointer keeps the client alive for the whole loop, even when the request handler
    // drops it from its list meanwhile.
    client->receive_loop();
}

void serve_connection(platform::socket_handle socket) {
    // Declared before the stream, so that on every return the stream is destroyed first and the
    // io_context it uses last.
    auto io = std::make_unique<net::io_context>(1);
    // Owned apart, so that a WebSocket client can take it over (become_websocket).
    auto owned_stream = std::make_unique<beast::tcp_stream>(*io);
    beast::tcp_stream& stream = *owned_stream;
    beast::error_code ec;
    stream.socket().assign(net::ip::tcp::v4(), socket, ec);
    // Until assign() succeeds the stream does not own the socket, so it has to be closed by hand
    // here.
    if (ec) {
        platform::close_socket(socket);
        open_connections.fetch_sub(1);
        return;
    }
    stream.socket().set_option(net::ip::tcp::no_delay(true), ec);
    // Kept across requests: bytes read beyond the end of one request stay here for the next
    // parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A Beast parser takes a single message, hence a new one each round. The deadline is also
        // set anew, since write_response() changed it for the previous answer.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(dm_http_server::header_limit);
        stream.expires_after(dm_http_server::request_timeout);
        ec = run_operation(*io, [&](auto handler) {
            http::async_read(stream, buffer, parser, std::move(handler));
        });
        if (ec) {
            // A peer that went away or went quiet gets nothing; broken HTTP gets its error.
            if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                ec != net::error::eof && ec != net::error::connection_reset &&
                ec != net::error::operation_aborted) {
                DM_LOG(debug) << "http: bad request: " << ec.message();
                // No request was parsed whole, so there is no version to copy: 11 stands for
                // HTTP/1.1.
                response_type response = error_response(
                    ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::bad_request,
                    11, false);
                write_response(*io, stream, response);
            }
            break;
        }
        request_type request = parser.release();
        if (beast::websocket::is_upgrade(request)) {
            std::string path;
            const std::string origin(request[http::field::origin]);
            // The decoded path is compared, so "/ws?x=1" is accepted as "/ws".
            if (!request_file_path(to_std(request.target()), path) || path != "/ws") {
                response_type response =
                    error_response(http::status::not_found, request.version(), false);
                write_response(*io, stream, response);
                break;
            }
            if (!origin_allowed(origin, config.allowed_origins)) {
                DM_LOG(warning) << "websocket refused: origin=" << util::log_text(origin);
                response_type response =
                    error_response(http::status::forbidden, request.version(), false);
                write_response(*io, stream, response);
                break;
            }
            // The deadline belongs to the stream and would move along with it, ending the client's
            // connection after request_timeout.
            stream.expires_never();
            become_websocket(std::move(io), std::move(owned_stream), std::move(request));
            // No shutdown and no count here: the stream and io have been moved away, and
            // become_websocket() has given the connection's place back.
            return;
        }
        // A request for /ws without an upgrade also comes here and is looked up as a file named
        // "ws".
        response_type response = file_response(request);
        DM_LOG(trace) << "http: " << request.method_string() << " "
                      << util::log_text(std::string(request.target())) << " "
                      << response.result_int();
        if (!write_response(*io, stream, response) || !response.keep_alive()) break;
    }
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    open_connections.fetch_sub(1);
}

[[noreturn]] void accept_loop(platform::socket_handle listener) {
    bool accept_failing = false;
    for (;;) {
        std::uint32_t peer_port = 0;
        platform::socket_handle accepted = platform::accept_connection(listener, peer_port);
        if (accepted == platform::invalid_socket) {
            const int error = platform::last_socket_error();
            // Logged once per run of failures; the next accepted connection resets the flag.
            if (!accept_failing) {
                DM_LOG(error) << "http: fail to accept, retrying: error=" << error;
                accept_failing = true;
            }
            std::this_thread::sleep_for(accept_retry_pause);
            continue;
        }
        accept_failing = false;
        // fetch_add() returns the count before this connection. With a limit of 1000, the 1000th
        // sees 999 and is admitted, while the next sees 1000, gives its place back and is closed.
        if (open_connections.fetch_add(1) >= config.max_connections) {
            open_connections.fetch_sub(1);
            DM_LOG(warning) << "http connection refused: max_connections=" << config.max_connections
                            << " reached";
            platform::close_socket(accepted);
            continue;
        }
        try {
            std::thread(serve_connection, accepted).detach();
        } catch (const std::system_error& e) {
            DM_LOG(error) << "http: fail to create a connection thread: error=" << e.code().value();
            // serve_connection() never ran, so its share of the cleaning up is done here.
            open_connections.fetch_sub(1);
            platform::close_socket(accepted);
        }
    }
}

}  // namespace

void dm_http_server::start(dm_http_config new_config) {
    config = std::move(new_config);
    const std::vector<std::string> own = own_origins(config.bind_address, config.port);
    config.allowed_origins.insert(config.allowed_origins.end(), own.begin(), own.end());
    if (!config.root_path.empty()) {
        // A configured folder that does not resolve stops the start, unlike an absent one, which
        // only means that file requests get 404.
        root_real = real_path(config.root_path);
        if (root_real.empty()) {
            util::raise_logged(
                util::DM_SYS_FAILED_STARTING_RECEIVING_REQUEST,
                "fail to open http_root_url: ", "path=" + util::log_text(config.root_path));
        }
        DM_LOG(info) << "serving the front end from " << util::log_text(root_real);
    } else {
        DM_LOG(info) << "no front end folder: the HTTP port serves no files";
    }
    std::string failed_step;
    platform::socket_handle listener =
        platform::open_listener(config.bind_address, config.port, listen_backlog, failed_step);
    if (listener == platform::invalid_socket) {
        // Read before anything is logged, since later system calls may overwrite the error.
        const int error = platform::last_socket_error();
        DM_LOG(error) << "fail to " << failed_step << "() for http_port: error=" << error
                      << " bind_address=" << config.bind_address;
        throw util::dm_exception(util::DM_SYS_FAILED_STARTING_RECEIVING_REQUEST,
                                 "http_port error=" + std::to_string(error));
    }
    DM_LOG(info) << "http listening on " << config.bind_address << ":"
                 << platform::local_port(listener);
    // Started last, when all that the threads read is in place. Connections that arrive before it
    // runs wait in the listener's backlog.
    std::thread(accept_loop, listener).detach();
}

}  // namespace qel::dm::server
