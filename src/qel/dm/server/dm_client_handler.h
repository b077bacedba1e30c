// dm_client_handler: one connected client. It owns the connection's socket, its bounded request
// queue and its session registrations, and runs the receive loop on the client's own thread.
//
// Receive loop: reads request frames and queues their JSON texts until the peer closes, a frame
// is broken (the frame is logged, no response is sent) or a push fails; then disconnect(): the
// client leaves the client list, its queued requests are dropped unprocessed, the proxies it
// created are deleted from the persistent store, and its socket is shut down. When requests of the
// client are still running at that moment (they may still create proxies), the deletion waits for
// the last of them: request_ended() tells its request thread to call delete_proxies(). The socket
// itself is closed only when the last owner lets go, so that a request thread still holding the
// handler can never write into a socket number that a new connection has taken over.
//
// Queue: a single-producer single-consumer lock-free ring allocated once with all its slots; the
// receive thread pushes, a request thread pops (pop_request, under clients_lock, and never after
// disconnect() took the client out of the list; disconnect() then drains it, the only consumer
// left). When `pending_count` has reached the capacity, or the request's text would take the
// queued bytes beyond "request_queue_max_bytes", a new request is dropped with the
// "message queue is full" log line and the connection stays.
//
// Sending: send_frame() writes one whole frame under the client's send lock, so frames from
// several request threads never interleave on the socket. Each send call gives up after the
// send time-out ("send_timeout_ms"): a client that stops reading cannot hold a request thread
// for longer. A failed send (time-out or error) ends the connection: the socket is shut down, so
// the receive loop ends and disconnect() cleans up as for any disconnect, and later sends to the
// client fail at once.
//
// Ownership: shared (std::shared_ptr) by the client list, the receive thread and every request
// thread that looked the client up.
#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::server {

// The lock of the server's client list (dm_request_handler.cpp). It also guards every client's
// session registrations and the consumer side of every client's queue.
extern util::dm_mutex clients_lock;

class dm_client_handler;

// A queued request: the queuing client and the request's JSON text. Owned by the queue, then by
// the request thread that processes it. `owner` is set when the request is taken from the queue
// (never while queued: the client owns its queue).
class dm_process_request_param {
  public:
    dm_process_request_param(std::string client_id, std::string request_text)
        : client_id(std::move(client_id)), request_text(std::move(request_text)) {}
    virtual ~dm_process_request_param() = default;

    std::string client_id;
    std::string request_text;
    std::shared_ptr<dm_client_handler> owner;
};

class dm_client_handler : public std::enable_shared_from_this<dm_client_handler> {
  public:
    dm_client_handler(platform::socket_handle socket, std::uint64_t capacity,
                      std::uint64_t request_max_size, int send_timeout_ms = 0,
                      std::uint64_t max_queued_bytes = UINT64_MAX);
    virtual ~dm_client_handler();
    dm_client_handler(const dm_client_handler&) = delete;
    dm_client_handler& operator=(const dm_client_handler&) = delete;

    const std::string& get_client_id() const { return client_id_; }

    // The connection's socket; a handler without one raises DM_SYS_FAILED_CONNECTING_CLIENT.
    platform::socket_handle get_socket() const;

    // Queues a request text (see the queue rules above). A failed push raises
    // DM_SYS_REQUEST_QUEUE_IS_FULL, which ends the connection.
    void add_process_request_msg(const std::string& text);

    // Request thread side: takes the oldest queued request, if any.
    std::unique_ptr<dm_process_request_param> pop_request() REQUIRES(clients_lock);

    std::uint64_t pending_count() const { return pending_count_.load(); }

    // Running requests of this client: counted when taken from the queue (with pop_request, under
    // the same hold of clients_lock) and when they end. request_ended() returns true when the
    // client has disconnected and this was its last running request: the caller then calls
    // delete_proxies() (outside the lock).
    void request_started() REQUIRES(clients_lock) { ++running_requests_; }
    bool request_ended() REQUIRES(clients_lock);

    // Deletes the proxies this client created from the persistent store (failures are logged).
    void delete_proxies();

    // Unknown id: DM_SYS_SESSION_ID_IS_INVALID "client_id=<id> session_id=<id>".
    void add_session_id(const std::string& session_id) REQUIRES(clients_lock);
    void remove_session_id(const std::string& session_id) REQUIRES(clients_lock);
    bool has_session_id(const std::string& session_id) const REQUIRES(clients_lock);

    // Writes one whole frame (dm_wire_protocol.h); raises DM_SYS_FAILED_SENDING_RESULT, and then
    // the connection is over (see Sending above).
    void send_frame(const std::string& frame);

    // False once the receive loop has ended: a response for this client is then not sent.
    bool is_connected() const { return connected_.load(); }

    // Body of the receive thread: the loop, then disconnect().
    void receive_loop();

  protected:
    // The transport, TCP framing on the socket by default (a WebSocket client overrides them).
    // prepare_transport() runs first on the receive thread and raises when the connection cannot
    // be used; receive_request_text() yields one request's JSON text, returns false at an orderly
    // end and raises for a broken message; transport_ended() runs on the receive thread once the
    // loop is over, however it ended; write_frame() writes one whole frame (header and body) or
    // raises; shutdown_transport() wakes a blocked receive and makes later writes fail, from any
    // thread.
    virtual void prepare_transport();
    virtual bool receive_request_text(std::string& request);
    virtual void transport_ended();
    virtual void write_frame(const std::string& frame);
    virtual void shutdown_transport();

    std::uint64_t request_max_size() const { return request_max_size_; }
    int send_timeout_ms() const { return send_timeout_ms_; }

  private:
    void disconnect() EXCLUDES(clients_lock);

    const std::string client_id_;
    const std::uint64_t capacity_;
    const std::uint64_t request_max_size_;
    const int send_timeout_ms_;  // 0: sends wait for ever
    const std::uint64_t max_queued_bytes_;
    const platform::socket_handle socket_;

    // Receive thread pushes, request threads pop; changed by both, so atomic.
    std::atomic<std::uint64_t> pending_count_{0};
    std::atomic<std::uint64_t> pending_bytes_{0};  // request text bytes in the queue
    std::atomic<bool> connected_{true};
    boost::lockfree::spsc_queue<dm_process_request_param*> queue_;

    std::set<std::string> session_ids_ GUARDED_BY(clients_lock);
    std::uint64_t running_requests_ GUARDED_BY(clients_lock) = 0;
    // Set by disconnect() while requests are running: the last one to end deletes the proxies.
    bool proxies_pending_ GUARDED_BY(clients_lock) = false;

    // Held for the whole of each frame written (the analysis cannot see a socket).
    util::dm_mutex send_lock_;
};

}  // namespace qel::dm::server
