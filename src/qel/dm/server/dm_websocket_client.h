// dm_websocket_client: a client connected through the HTTP port's WebSocket. It is a client like
// any other (queue, limits, sessions, events, disconnect clean-up: dm_client_handler); only the
// transport differs. Each WebSocket message carries one frame body: from the client, base64 of a
// request's JSON (a text or binary message); to the client, "R" or "E", the request id and base64
// of the JSON, without the ten-character length header (a text message, or a binary one when the
// body is not UTF-8, which only a request id can make it).
//
// Threads: every operation on the WebSocket runs on the client's own thread (the receive thread),
// which drives the connection's io_context while it waits for the next message. Frames queued for
// the client (dm_client_handler's output queue) are written from there, one message at a time and
// in order: queuing posts a call to the io_context that starts the next write when none is under
// way, and each write's end starts the one after. A message whose write has not ended within the
// send time-out ends the connection as a stalled TCP write does (no request thread waits for it).
// Once the receive loop is over, nothing more is written.
//
// Shutting down from any thread goes through a handle of the connection's own (a duplicate, closed
// with the client): the WebSocket closes its socket by itself after a closing handshake, and the
// number of a closed socket is soon given to a new connection, which a shutdown through that
// number would end instead.
//
// Bounds: a message larger than "request_max_size" ends the connection (close code 1009); the
// handshake must end within handshake_timeout.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "qel/dm/server/dm_client_handler.h"

namespace qel::dm::server {

class dm_websocket_client : public dm_client_handler {
  public:
    using upgrade_request = boost::beast::http::request<boost::beast::http::empty_body>;

    // `stream` is the HTTP connection on `io` that asked for the upgrade with `request`.
    dm_websocket_client(std::unique_ptr<boost::asio::io_context> io,
                        boost::beast::tcp_stream stream, upgrade_request request,
                        std::uint64_t capacity, std::uint64_t request_max_size, int send_timeout_ms,
                        std::uint64_t max_queued_bytes, std::uint64_t max_output_bytes);
    ~dm_websocket_client() override;

    static constexpr std::chrono::seconds handshake_timeout{10};

  protected:
    void prepare_transport() override;
    void start_output() override;
    bool receive_request_text(std::string& request) override;
    // Nothing more is written, the connection is shut down and what is still pending on it runs
    // to its end (at most finish_time), so that no operation outlives the receive loop.
    void transport_ended() override;
    void output_queued() override;
    void shutdown_transport() override;

  private:
    // Starts writing the next queued frame unless a write is under way; only on the receive
    // thread (through the io_context).
    void write_next();
    // Runs the io_context until `done`; only on the receive thread.
    void run_until(const bool& done);
    static constexpr std::chrono::seconds finish_time{1};

    const std::unique_ptr<boost::asio::io_context> io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    // The connection's own handle for shutting it down (invalid_socket when it could not be made:
    // prepare_transport() then refuses the connection, with the error number in dup_error_).
    const platform::socket_handle shutdown_handle_;
    const int dup_error_;
    upgrade_request request_;
    boost::beast::flat_buffer buffer_;

    // The writing state, used on the receive thread only (so without a lock): whether messages
    // may be written (from the handshake to the end of the receive loop), whether one is being
    // written, and the numbers of the writes started and ended, which tell the time-out of a
    // write that ended in time from one that did not.
    boost::asio::steady_timer write_timer_;
    bool writes_open_ = false;
    bool writing_ = false;
    std::uint64_t writes_started_ = 0;
    std::uint64_t writes_ended_ = 0;
};

}  // namespace qel::dm::server
