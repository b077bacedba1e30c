/*
 * Carries requests and replies over one socket, which connect() opens and close() or the
 * destructor releases. A request is base64-encoded, framed and written; a reply is awaited,
 * received as one frame and cut into kind, id and JSON by split_reply(). The set of expected ids
 * is shared by the sending and the reading thread under ids_lock_. An id whose length differs from
 * id_length_ must be registered before its request is sent, because the reply may be read at once.
 */
#include "dm_client/dm_wire_client.h"

#include <exception>
#include <limits>
#include <thread>

#include "qel/dm/server/dm_base64.h"
#include "qel/dm/server/dm_wire_protocol.h"

namespace qel::dm::client {

namespace {

constexpr int frame_receive_timeout_ms = 60000;

}  // namespace

dm_wire_client::~dm_wire_client() {
    close();
}

bool dm_wire_client::connect(const std::string& host, std::uint16_t port) {
    // Drops any earlier connection first, so its handle is not lost. Expected ids survive a
    // reconnect.
    close();
    socket_ = platform::connect_to(host, port);
    if (socket_ == platform::invalid_socket) return false;
    platform::set_receive_timeout(socket_, frame_receive_timeout_ms);
    return true;
}

bool dm_wire_client::connect_with_retry(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked after an attempt, so even a zero time-out tries once. With 50 ms and
    // immediate refusals, attempts fall at about 0, 20, 40 and 60 ms, and the last one returns
    // false.
    for (;;) {
        if (connect(host, port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void dm_wire_client::close() {
    platform::close_socket(socket_);
    // The reset makes is_connected() false and keeps a later close() from closing a handle number
    // that has since been given to another socket.
    socket_ = platform::invalid_socket;
}

bool dm_wire_client::send_request(std::string_view request_json) {
    const std::string frame = server::make_frame(server::base64_encode(request_json));
    return send_raw(frame);
}

bool dm_wire_client::send_raw(std::string_view bytes) {
    return platform::send_all(socket_, bytes.data(), bytes.size()) >= 0;
}

void dm_wire_client::expect_request_id(const std::string& request_id) {
    util::dm_mutex_scope guard(ids_lock_);
    known_ids_.insert(request_id);
}

void dm_wire_client::forget_request_id(const std::string& request_id) {
    util::dm_mutex_scope guard(ids_lock_);
    known_ids_.erase(request_id);
}

bool dm_wire_client::split_reply(std::string_view body, const std::set<std::string>& known_ids,
                                 std::size_t id_length, dm_reply& out, std::string& error) {
    if (body.empty() || (body[0] != 'R' && body[0] != 'E')) {
        error = "reply begins with neither R nor E";
        return false;
    }
    const std::string_view rest = body.substr(1);
    // The maximum value means that no known id matched; 0 could not, since an empty id in the set
    // matches with length 0.
    std::size_t split = std::numeric_limits<std::size_t>::max();
    // The longest match wins: with ids ab and abc, the text abcQUJD is cut after abc and decodes
    // to ABC.
    for (const auto& id : known_ids) {
        if (rest.substr(0, id.size()) == id &&
            (split == std::numeric_limits<std::size_t>::max() || id.size() > split))
            split = id.size();
    }
    if (split == std::numeric_limits<std::size_t>::max()) split = id_length;
    if (split > rest.size()) {
        error = "reply shorter than its request id";
        return false;
    }
    try {
        // A failed decode throws before the assignment, so out keeps its old contents.
        out.json = server::base64_decode(rest.substr(split));
    } catch (const std::exception& e) {
        error = std::string("reply is not base64 after the request id: ") + e.what();
        return false;
    }
    out.kind = body[0];
    out.request_id = std::string(rest.substr(0, split));
    return true;
}

dm_read_status dm_wire_client::read_reply(dm_reply& out, std::chrono::milliseconds timeout) {
    error_text_.clear();
    if (socket_ == platform::invalid_socket) return dm_read_status::closed;
    const int ready = platform::wait_readable(socket_, static_cast<int>(timeout.count()));
    if (ready == 0) return dm_read_status::timeout;
    if (ready < 0) {
        error_text_ = "poll failed: error=" + std::to_string(platform::last_socket_error());
        return dm_read_status::error;
    }
    std::string body;
    try {
        server::dm_socket_source source(socket_);
        if (!server::receive_frame(source, server::frame_length_limit, body))
            return dm_read_status::closed;
    } catch (const std::exception& e) {
        error_text_ = e.what();
        return dm_read_status::error;
    }
    // Locked only after the frame has arrived, so that a thread calling expect_request_id() does
    // not wait for the network.
    util::dm_mutex_scope guard(ids_lock_);
    if (!split_reply(body, known_ids_, id_length_, out, error_text_)) return dm_read_status::error;
    return dm_read_status::reply;
}

}  // namespace qel::dm::client
