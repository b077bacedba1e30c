// A WebSocket client of a dm_test_server's HTTP port ("http_port"), for end-to-end tests: it
// opens /ws, sends request bodies and reads the server's messages, each operation bounded by a
// time-out, on an io_context of its own driven by the calling thread.
//
// Thread safety: one test thread owns a ws_client.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qel/dm/server/dm_base64.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {

inline constexpr auto io_timeout = std::chrono::seconds(30);

// Runs `io` until the operation `start` began has completed; returns its error.
template <class Start>
boost::beast::error_code run_operation(boost::asio::io_context& io, Start start) {
    bool done = false;
    boost::beast::error_code ec;
    start([&](boost::beast::error_code error, auto&&...) {
        ec = error;
        done = true;
    });
    while (!done) {
        io.restart();
        io.run_one();
    }
    return ec;
}

// A WebSocket client of the server's HTTP port.
class ws_client {
  public:
    // Opens /ws, sending `origin` as the Origin header unless empty; the handshake's error (a
    // refused upgrade gives boost::beast::websocket::error::upgrade_declined) is kept in `error`.
    ws_client(std::uint16_t port, const std::string& origin = "") : ws_(io_) {
        auto& stream = boost::beast::get_lowest_layer(ws_);
        stream.expires_after(io_timeout);
        error = run_operation(io_, [&](auto h) {
            stream.async_connect(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                h);
        });
        if (error) return;
        ws_.set_option(boost::beast::websocket::stream_base::decorator(
            [origin](boost::beast::websocket::request_type& req) {
                if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
            }));
        error = run_operation(io_, [&](auto h) { ws_.async_handshake("127.0.0.1", "/ws", h); });
        stream.expires_never();
    }

    bool open() const { return !error; }

    // Sends one message as it is.
    boost::beast::error_code send_raw(const std::string& message) {
        boost::beast::get_lowest_layer(ws_).expires_after(io_timeout);
        ws_.text(true);
        return run_operation(io_,
                             [&](auto h) { ws_.async_write(boost::asio::buffer(message), h); });
    }
    boost::beast::error_code send(const std::string& request_json) {
        return send_raw(server::base64_encode(request_json));
    }

    // The next message, or nothing when the connection ends or nothing comes within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = io_timeout) {
        boost::beast::get_lowest_layer(ws_).expires_after(timeout);
        boost::beast::flat_buffer buffer;
        last_read_error = run_operation(io_, [&](auto h) { ws_.async_read(buffer, h); });
        if (last_read_error) return std::nullopt;
        return boost::beast::buffers_to_string(buffer.data());
    }

    // The next reply's kind and JSON, split after an id of `id_length` characters.
    std::optional<std::pair<std::string, Json::Value>> reply(std::size_t id_length) {
        auto message = receive();
        if (!message || message->size() < 1 + id_length) return std::nullopt;
        return std::make_pair(message->substr(0, 1 + id_length),
                              parse_json(server::base64_decode(message->substr(1 + id_length))));
    }

    // The closing handshake: sends a close and waits for the server's.
    boost::beast::error_code close() {
        boost::beast::get_lowest_layer(ws_).expires_after(io_timeout);
        return run_operation(
            io_, [&](auto h) { ws_.async_close(boost::beast::websocket::close_code::normal, h); });
    }

    // True when the server ends the connection (messages before that are skipped).
    bool closed_by_server() {
        for (;;) {
            if (receive()) continue;
            return last_read_error != boost::beast::error::timeout;
        }
    }

    boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(ws_).socket(); }

    boost::beast::error_code error;
    boost::beast::error_code last_read_error;

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace qel::dm::test
