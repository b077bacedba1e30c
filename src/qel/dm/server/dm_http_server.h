// dm_http_server: the optional HTTP port ("http_port") beside the TCP port. It serves the front
// end's files and turns GET /ws into a WebSocket client (dm_websocket_client), a client like any
// other of the request handler.
//
// start(config) opens the listener on the configured address (raising
// DM_SYS_FAILED_STARTING_RECEIVING_REQUEST when it cannot) and accepts connections on a thread of
// its own, each connection then on a thread of its own:
// - Requests are read with a bounded header (header_limit) and must arrive within
//   request_timeout (also the keep-alive idle time); malformed HTTP gets 400, a header too large
//   431, and the connection closes. A request with a body is malformed here.
// - GET and HEAD serve the file that request_file_path() names below the root folder: only a
//   regular file inside the folder (after symbolic links are resolved), at most file_size_limit
//   bytes; 404 otherwise, 405 for other methods. Responses carry the content type, no-cache and
//   nosniff.
// - GET /ws with an upgrade: 403 unless origin_allowed(); otherwise the connection is handed to a
//   new WebSocket client, which the request handler registers (closed at once beyond
//   max_connections, as a TCP connection is) and whose receive loop then runs on this thread.
// - At most max_connections HTTP connections are open at once besides the clients; more are
//   closed at once, with a log line. Writes give up after the send time-out.
//
// Thread safety: start() once, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/server/dm_client_handler.h"

namespace qel::dm::server {

struct dm_http_config {
    std::string bind_address;  // "" = loopback
    std::uint16_t port = 0;
    std::string root_path;                     // "" = no files
    std::vector<std::string> allowed_origins;  // besides own_origins()
    std::uint64_t max_connections = 1000;
    int send_timeout_ms = 10000;
    // The limits of a WebSocket client, as for a TCP client.
    std::uint64_t request_queue_max_size = 1000;
    std::uint64_t request_max_size = 268435456;
    std::uint64_t request_queue_max_bytes = std::uint64_t{1} << 30;
    std::uint64_t client_output_max_bytes = std::uint64_t{1} << 30;
    // Registers a new client; false when it is refused.
    std::function<bool(const std::shared_ptr<dm_client_handler>&)> add_client;
};

class dm_http_server {
  public:
    dm_http_server() = delete;

    static constexpr std::size_t header_limit = 16 * 1024;
    static constexpr std::uint64_t file_size_limit = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds request_timeout{30};

    static void start(dm_http_config config);
};

}  // namespace qel::dm::server
