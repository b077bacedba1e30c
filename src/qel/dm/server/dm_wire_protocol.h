// Frames of the wire protocol, both directions: ten characters of decimal body length, then the
// body. Request bodies are base64 of the request JSON; response and event bodies are "R" or "E",
// the request id as is, then base64 of the JSON.
//
// Reading: receive_frame() yields one body; receive_request() adds the base64 decoding and the
// checks of a request body. Both return false when the peer ended the connection before a whole
// header arrived (an orderly disconnect) and raise dm_exception(DM_SYS_FAILED_RECEIVING_REQUEST)
// for a broken frame: a header below 1 or above the size limit, a failed receive, or the end of
// the stream inside a body. The base64 decoder raises its own std::exception for a character
// outside the alphabet.
//
// Writing: make_frame() builds header and body as one buffer; send_frame() writes it whole or
// raises dm_exception(DM_SYS_FAILED_SENDING_RESULT). Callers serialise writes to one socket.
//
// Thread safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/dm/platform/dm_socket.h"

namespace qel::dm::server {

inline constexpr std::size_t frame_header_size = 10;
// Largest length the ten-character header can announce.
inline constexpr std::uint64_t frame_length_limit = 9999999999ULL;

// Where frame bytes come from: a socket, or a buffer in tests and fuzzing.
class dm_byte_source {
  public:
    virtual ~dm_byte_source() = default;
    // At most `size` bytes: > 0 read, 0 end of stream, < 0 failure.
    virtual ssize_t receive(char* buffer, std::size_t size) = 0;
    // Error number of the last failed receive.
    virtual int last_error() const = 0;
};

class dm_socket_source : public dm_byte_source {
  public:
    explicit dm_socket_source(platform::socket_handle socket) : socket_(socket) {}
    ssize_t receive(char* buffer, std::size_t size) override;
    int last_error() const override;

  private:
    platform::socket_handle socket_;
};

// The header as a decimal integer: leading white space and one sign allowed, digits up to the
// first non-digit, no digits at all = 0.
std::int64_t parse_frame_length(std::string_view header);

// One frame body of at most `max_size` bytes (see above).
bool receive_frame(dm_byte_source& source, std::uint64_t max_size, std::string& body);

// A request body decoded from base64 into `request_json`; raises for a character outside the
// alphabet (the decoder's own exception) and for an empty result (DM_SYS_FAILED_RECEIVING_REQUEST).
void decode_request_body(const std::string& body, std::string& request_json);

// One request: a frame whose body is decoded from base64 into `request_json`.
bool receive_request(dm_byte_source& source, std::uint64_t max_size, std::string& request_json);

// "%10d" of the body's length followed by the body.
std::string make_frame(std::string_view body);

// "R" (response) or "E" (event), the request id, then base64 of `json`.
std::string make_reply_body(char kind, std::string_view request_id, std::string_view json);

// make_frame(make_reply_body(kind, request_id, json)), written once into one buffer. The second
// form takes `json` over: when its capacity holds the frame, the frame is built in its buffer
// (the text moved to the end and base64 written over it from the front), so that text and frame
// never take memory side by side.
std::string make_reply_frame(char kind, std::string_view request_id, std::string_view json);
std::string make_reply_frame(char kind, std::string_view request_id, std::string&& json);

void send_frame(platform::socket_handle socket, const std::string& frame);

// send_frame(make_frame(body)).
void send_message(platform::socket_handle socket, std::string_view body);

}  // namespace qel::dm::server
