#include "qel/dm/server/dm_websocket_client.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <string_view>

#include "qel/dm/server/dm_wire_protocol.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::server {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), as a WebSocket text message must be.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        // Checked before the loop, so a sequence cut off by the end of the text is refused without
        // reading past it.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: a smaller code would have fitted a shorter form. The bytes
        // C0 80 give length 2 and code 0, which is below 0x80, so they are refused.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

dm_websocket_client::dm_websocket_client(std::unique_ptr<boost::asio::io_context> io,
                                         beast::tcp_stream stream, upgrade_request request,
                                         std::uint64_t capacity, std::uint64_t request_max_size,
                                         int send_timeout_ms, std::uint64_t max_queued_bytes,
                                         std::uint64_t max_output_bytes)
    : dm_client_handler(platform::invalid_socket, capacity, request_max_size, send_timeout_ms,
                        max_queued_bytes, max_output_bytes),
      io_(std::move(io)),
      ws_(std::move(stream)),
      shutdown_handle_(platform::duplicate_socket(ws_.next_layer().socket().native_handle())),
      dup_error_(shutdown_handle_ == platform::invalid_socket ? platform::last_socket_error() : 0),
      request_(std::move(request)),
      write_timer_(*io_) {}

dm_websocket_client::~dm_websocket_client() {
    platform::close_socket(shutdown_handle_);
}

void dm_websocket_client::prepare_transport() {
    if (shutdown_handle_ == platform::invalid_socket) {
        util::raise_logged(util::DM_SYS_FAILED_CONNECTING_CLIENT,
                           "fail to duplicate socket: ", "error=" + std::to_string(dup_error_));
    }
    beast::error_code ec;
    // A failure here is tolerated: the handshake's result overwrites ec before it is tested.
    ws_.next_layer().socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // The handshake is bounded by the tcp stream's own timer; afterwards, as on the TCP port, a
    // client may stay idle as long as it likes.
    ws_.next_layer().expires_after(handshake_timeout);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(static_cast<std::size_t>(request_max_size()));
    bool done = false;
    // The handler writes to locals by reference, so this function must not leave before
    // run_until() has seen it run.
    ws_.async_accept(request_, [&](beast::error_code error) {
        ec = error;
        done = true;
    });
    run_until(done);
    ws_.next_layer().expires_never();
    if (ec) {
        throw util::dm_exception(util::DM_SYS_FAILED_CONNECTING_CLIENT,
                                 "websocket handshake: " + ec.message());
    }
    DM_LOG(debug) << "websocket open: client_id=" << get_client_id();
}

bool dm_websocket_client::receive_request_text(std::string& request) {
    bool done = false;
    beast::error_code ec;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code error, std::size_t) {
        ec = error;
        done = true;
    });
    run_until(done);
    if (ec) {
        // A closing handshake or a plain end of stream is a normal end, reported as false; other
        // errors raise.
        if (ec == websocket::error::closed || ec == boost::asio::error::eof) return false;
        util::raise_logged(util::DM_SYS_FAILED_RECEIVING_REQUEST,
                           "fail to read websocket message: ", ec.message());
    }
    const std::string body = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    decode_request_body(body, request);
    return true;
}

void dm_websocket_client::run_until(const bool& done) {
    while (!done) {
        // A context that runs out of work stops, and run_one() then returns at once without
        // running anything, so without the restart this loop would spin forever.
        if (io_->stopped()) io_->restart();
        io_->run_one();
    }
}

void dm_websocket_client::start_output() {
    writes_open_ = true;
    write_next();
}

void dm_websocket_client::output_queued() {
    // Any thread: the write itself starts on the receive thread. A call posted after the receive
    // loop is over never runs and goes with the io_context.
    boost::asio::post(*io_, [this] { write_next(); });
}

void dm_websocket_client::write_next() {
    if (!writes_open_ || writing_) return;
    std::shared_ptr<const std::string> frame = take_output();
    if (!frame) return;
    // The message is the frame's body: the frame without its ten-character length header.
    const std::size_t skip = std::min(frame->size(), frame_header_size);
    const std::string_view body(frame->data() + skip, frame->size() - skip);
    writing_ = true;
    const std::uint64_t number = ++writes_started_;
    if (send_timeout_ms() > 0) {
        write_timer_.expires_after(std::chrono::milliseconds(send_timeout_ms()));
        write_timer_.async_wait([this, number](beast::error_code ec) {
            if (ec || writes_ended_ >= number) return;  // cancelled, or the write ended in time
            output_failed("websocket send timed out: send_timeout_ms=" +
                          std::to_string(send_timeout_ms()));
        });
    }
    ws_.text(is_utf8(body));
    // `frame` travels with the handler, so the bytes stay alive until the write has ended.
    ws_.async_write(boost::asio::buffer(body.data(), body.size()),
                    [this, frame, number](beast::error_code ec, std::size_t) {
                        writing_ = false;
                        writes_ended_ = number;
                        write_timer_.cancel();
                        if (ec) {
                            // After the receive loop, the write ended with the connection.
                            if (writes_open_) {
                                output_failed("websocket send failed: " + ec.message());
                            }
                            return;
                        }
                        write_next();
                    });
}

void dm_websocket_client::transport_ended() {
    writes_open_ = false;
    write_timer_.cancel();
    // What is still pending (a close the WebSocket began, a write posted just before) ends now, on
    // this thread: the connection is shut down, so each completes at once with an error.
    platform::shutdown_socket(shutdown_handle_);
    beast::error_code ignored;
    ws_.next_layer().socket().cancel(ignored);
    io_->restart();
    io_->run_for(finish_time);
}

void dm_websocket_client::shutdown_transport() {
    // Only the descriptor is touched here (any thread): the socket's own state belongs to the
    // receive thread, whose pending operations then fail and end the loop.
    platform::shutdown_socket(shutdown_handle_);
}

}  // namespace qel::dm::server
