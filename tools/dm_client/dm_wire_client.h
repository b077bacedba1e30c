// dm_wire_client: one client connection to a dm_server, speaking its frames. Used by the
// command-line client, the end-to-end tests and the benchmarks.
//
// Requests go out as frames whose body is base64 of the request text. Responses ("R") and events
// ("E") come back as "R"/"E", the request id, then base64 of the JSON, with nothing between the id
// and the base64 text. The id is found as follows: the longest request id this client was told
// to expect (expect_request_id) that begins the text, else the first `id_length` characters
// (36 by default: the length of the UUID texts the client generates). Both ways rely on an id
// length agreed outside the protocol.
//
// Thread safety: one thread may send while another reads; each direction belongs to one thread
// at a time. expect_request_id / forget_request_id may be called from either.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::client {

inline constexpr std::size_t default_request_id_length = 36;

struct dm_reply {
    char kind = 0;  // 'R' response, 'E' event
    std::string request_id;
    std::string json;  // the decoded document (ends with a line feed)
};

enum class dm_read_status { reply, timeout, closed, error };

class dm_wire_client {
  public:
    dm_wire_client() = default;
    ~dm_wire_client();
    dm_wire_client(const dm_wire_client&) = delete;
    dm_wire_client& operator=(const dm_wire_client&) = delete;

    bool connect(const std::string& host, std::uint16_t port);
    // Tries again until the server accepts or the time-out passes (a server that is starting).
    bool connect_with_retry(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout);
    bool is_connected() const { return socket_ != platform::invalid_socket; }
    void close();
    platform::socket_handle socket() const { return socket_; }

    // One frame holding base64 of `request_json`. False when the write fails.
    bool send_request(std::string_view request_json);
    // Bytes as they are, for testing the server with broken frames.
    bool send_raw(std::string_view bytes);

    // The next response or event. `timeout` bounds the wait for its first byte; a frame that has
    // begun is read to its end (bounded by the socket's receive time-out of 60 s). A frame that
    // cannot be split or decoded yields `error` with the reason in `error_text`.
    dm_read_status read_reply(dm_reply& out, std::chrono::milliseconds timeout);
    const std::string& error_text() const { return error_text_; }

    void set_request_id_length(std::size_t length) { id_length_ = length; }
    void expect_request_id(const std::string& request_id);
    void forget_request_id(const std::string& request_id);

    // Splits a reply body into kind, id and decoded JSON (see the file comment).
    static bool split_reply(std::string_view body, const std::set<std::string>& known_ids,
                            std::size_t id_length, dm_reply& out, std::string& error);

  private:
    platform::socket_handle socket_ = platform::invalid_socket;
    std::size_t id_length_ = default_request_id_length;
    std::string error_text_;

    util::dm_mutex ids_lock_;
    std::set<std::string> known_ids_ GUARDED_BY(ids_lock_);
};

}  // namespace qel::dm::client
