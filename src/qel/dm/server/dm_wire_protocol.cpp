#include "qel/dm/server/dm_wire_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qel/dm/server/dm_base64.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::server {

namespace {

// Large enough to take a loopback segment in one call, small enough that a client announcing a
// huge body must actually send it before the server holds it.
constexpr std::size_t receive_chunk = 64 * 1024;

// How much of a frame that could not be sent the log shows.
constexpr std::size_t send_head_bytes = 64;

[[noreturn]] void fail_body_receive(ssize_t result, int error) {
    util::raise_logged(
        util::DM_SYS_FAILED_RECEIVING_REQUEST, "fail to recieve socket packet(2): ",
        "recv_size=" + std::to_string(result) + " ws_errno=" + std::to_string(error));
}

// "%10d" of a body length; a length the header cannot hold raises DM_SYS_FAILED_SENDING_RESULT.
void write_frame_header(std::size_t body_size, char* out) {
    if (body_size > frame_length_limit) {
        throw util::dm_exception(util::DM_SYS_FAILED_SENDING_RESULT,
                                 "send_size=" + std::to_string(body_size));
    }
    char header[frame_header_size + 1];
    std::snprintf(header, sizeof(header), "%10llu", static_cast<unsigned long long>(body_size));
    std::memcpy(out, header, frame_header_size);
}

}  // namespace

ssize_t dm_socket_source::receive(char* buffer, std::size_t size) {
    return platform::receive_some(socket_, buffer, size);
}

int dm_socket_source::last_error() const {
    return platform::last_socket_error();
}

std::int64_t parse_frame_length(std::string_view header) {
    std::size_t i = 0;
    while (i < header.size() && std::isspace(static_cast<unsigned char>(header[i]))) ++i;
    bool negative = false;
    if (i < header.size() && (header[i] == '+' || header[i] == '-')) {
        negative = header[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    // Ten characters hold at most ten digits, far from overflowing 64 bits.
    for (; i < header.size() && std::isdigit(static_cast<unsigned char>(header[i])); ++i)
        value = value * 10 + (header[i] - '0');
    return negative ? -value : value;
}

bool receive_frame(dm_byte_source& source, std::uint64_t max_size, std::string& body) {
    body.clear();
    // The header is collected across receive calls: a header split over two TCP segments is an
    // ordinary event on a busy connection, not the end of it.
    char header[frame_header_size];
    std::size_t got = 0;
    while (got < frame_header_size) {
        ssize_t n = source.receive(header + got, frame_header_size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    const std::string header_text(header, frame_header_size);
    const std::int64_t length = parse_frame_length(header_text);
    if (length < 1) {
        util::raise_logged(util::DM_SYS_FAILED_RECEIVING_REQUEST, "fail to parse read_buf as int: ",
                           "read_buf=" + util::log_text(header_text));
    }
    if (static_cast<std::uint64_t>(length) > max_size) {
        util::raise_logged(util::DM_SYS_FAILED_RECEIVING_REQUEST,
                           "fail to accept request larger than request_max_size: ",
                           "read_buf=" + util::log_text(header_text) +
                               " request_max_size=" + std::to_string(max_size));
    }
    const auto total = static_cast<std::size_t>(length);
    // Grown as bytes arrive, so that an announced length alone reserves nothing.
    body.reserve(std::min(total, receive_chunk));
    char chunk[receive_chunk];
    while (body.size() < total) {
        ssize_t n = source.receive(chunk, std::min(total - body.size(), receive_chunk));
        if (n < 0) fail_body_receive(n, source.last_error());
        if (n == 0) fail_body_receive(0, 0);
        body.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

void decode_request_body(const std::string& body, std::string& request_json) {
    request_json = base64_decode(body);
    if (request_json.empty()) {
        util::raise_logged(util::DM_SYS_FAILED_RECEIVING_REQUEST, "fail to recieve socket packet: ",
                           "decoded_msg.length()=0 recv_msg=" + util::log_text(body));
    }
}

bool receive_request(dm_byte_source& source, std::uint64_t max_size, std::string& request_json) {
    std::string body;
    if (!receive_frame(source, max_size, body)) return false;
    decode_request_body(body, request_json);
    return true;
}

std::string make_frame(std::string_view body) {
    std::string frame;
    frame.reserve(frame_header_size + body.size());
    frame.resize(frame_header_size);
    write_frame_header(body.size(), frame.data());
    frame.append(body);
    return frame;
}

std::string make_reply_frame(char kind, std::string_view request_id, std::string_view json) {
    const std::size_t head = frame_header_size + 1 + request_id.size();
    const std::size_t body = 1 + request_id.size() + base64_size(json.size());
    std::string frame;
    frame.resize(head + base64_size(json.size()));
    write_frame_header(body, frame.data());
    frame[frame_header_size] = kind;
    request_id.copy(frame.data() + frame_header_size + 1, request_id.size());
    base64_encode_to(json.data(), json.size(), frame.data() + head);
    return frame;
}

std::string make_reply_frame(char kind, std::string_view request_id, std::string&& json) {
    const std::size_t size = json.size();
    const std::size_t head = frame_header_size + 1 + request_id.size();
    const std::size_t total = head + base64_size(size);
    if (json.capacity() < total) return make_reply_frame(kind, request_id, std::string_view(json));
    const std::size_t body = 1 + request_id.size() + base64_size(size);
    std::string frame = std::move(json);
    // The text goes to the end of the frame; the base64 characters, written from the front, stay
    // behind the bytes still to be read (they are base64_size(size) - size >= size / 3 bytes
    // below them), and so does the head.
    frame.resize(total);
    char* const text = frame.data() + (total - size);
    std::memmove(text, frame.data(), size);
    write_frame_header(body, frame.data());
    frame[frame_header_size] = kind;
    request_id.copy(frame.data() + frame_header_size + 1, request_id.size());
    base64_encode_to(text, size, frame.data() + head);
    return frame;
}

std::string make_reply_body(char kind, std::string_view request_id, std::string_view json) {
    std::string body;
    body.reserve(1 + request_id.size() + (json.size() + 2) / 3 * 4);
    body.push_back(kind);
    body.append(request_id);
    base64_encode_append(json, body);
    return body;
}

void send_frame(platform::socket_handle socket, const std::string& frame) {
    ssize_t sent = platform::send_all(socket, frame.data(), frame.size());
    if (sent < 0) {
        const int error = platform::last_socket_error();
        DM_LOG(error) << "fail to send socket packet: error=" << error;
        // The frame may be large and holds the peer's data: its size and head are enough.
        DM_LOG(error) << "send_size=" << frame.size()
                      << " send_head=" << util::log_text(std::string_view(frame), send_head_bytes);
        throw util::dm_exception(util::DM_SYS_FAILED_SENDING_RESULT,
                                 "error=" + std::to_string(error));
    }
}

void send_message(platform::socket_handle socket, std::string_view body) {
    send_frame(socket, make_frame(body));
}

}  // namespace qel::dm::server
