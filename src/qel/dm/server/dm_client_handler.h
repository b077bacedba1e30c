// dm_client_handler: one connected client. It owns the connection's socket, its bounded request
// and output queues and its session registrations, and runs the receive loop on the client's own
// thread.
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
// Sending: send_frame() never waits for the peer: it puts the frame at the end of the client's
// output queue, and the connection's own writer takes the frames from there in order and writes
// each whole. So a request thread is never held by a client that reads slowly or not at all, the
// frames of one client leave in the order they were queued (an answer before the events its
// request sent afterwards) and never interleave. Over TCP the writer is a thread of the
// connection's own (write_loop), started by the receive thread and joined by it once the receive
// loop is over; a WebSocket client writes on its receive thread (dm_websocket_client).
//
// Output bound: the frames waiting behind the one being written may take at most
// "client_output_max_bytes" bytes, except that a frame finding none waiting is always queued, so
// that an answer of any size can be delivered. A frame that would pass the bound, or a write that
// makes no progress for the send time-out ("send_timeout_ms"), ends the connection: the
// "fail to send to client, disconnecting it" log line names the client and why, the queue is
// emptied, the socket is shut down, so the receive loop ends and disconnect() cleans up as for any
// disconnect, and later sends to the client fail at once (DM_SYS_FAILED_SENDING_RESULT).
//
// Ownership: shared (std::shared_ptr) by the client list, the receive thread and every request
// thread that looked the client up. The TCP writer thread uses the handler while the receive
// thread holds it: it is joined before receive_loop() returns.
#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/util/dm_request_stop.h"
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
    // The cost class (1 heavy, 0 light), found from the type on receipt, outside any lock. A text
    // the type scan cannot follow counts as heavy: it is not parsed a second time for this.
    int heavy = 1;
    // Whether the request stops when its client leaves or its time budget runs out (the heavy
    // ones and the waiting ones; see rpcf::dm_rpc_cost).
    bool stoppable = true;
};

class dm_client_handler : public std::enable_shared_from_this<dm_client_handler> {
  public:
    dm_client_handler(platform::socket_handle socket, std::uint64_t capacity,
                      std::uint64_t request_max_size, int send_timeout_ms = 0,
                      std::uint64_t max_queued_bytes = UINT64_MAX,
                      std::uint64_t max_output_bytes = UINT64_MAX);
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
    // The stops of the client's running requests: disconnect() asks each of them to stop (one
    // added after the disconnect is asked at once).
    void add_running_stop(util::dm_request_stop& stop) REQUIRES(clients_lock);
    void remove_running_stop(util::dm_request_stop& stop) REQUIRES(clients_lock);
    bool request_ended() REQUIRES(clients_lock);

    // Deletes the proxies this client created from the persistent store (failures are logged).
    void delete_proxies();

    // Unknown id: DM_SYS_SESSION_ID_IS_INVALID "client_id=<id> session_id=<id>".
    void add_session_id(const std::string& session_id) REQUIRES(clients_lock);
    void remove_session_id(const std::string& session_id) REQUIRES(clients_lock);
    bool has_session_id(const std::string& session_id) const REQUIRES(clients_lock);

    // Queues one whole frame (dm_wire_protocol.h) for the writer; the frame may be shared with
    // other clients. Raises DM_SYS_FAILED_SENDING_RESULT when the client is disconnected, and when
    // the frame would pass the output bound, which ends the connection (see Sending above).
    void send_frame(std::shared_ptr<const std::string> frame) EXCLUDES(output_lock_);

    // False once the receive loop has ended: a response for this client is then not sent.
    bool is_connected() const { return connected_.load(); }

    // Body of the receive thread: the loop, then disconnect().
    void receive_loop();

  protected:
    // The transport, TCP framing on the socket by default (a WebSocket client overrides them).
    // prepare_transport() runs first on the receive thread and raises when the connection cannot
    // be used; start_output() then starts the writer (raising when it cannot);
    // receive_request_text() yields one request's JSON text, returns false at an orderly end and
    // raises for a broken message; transport_ended() runs on the receive thread once the loop is
    // over, however it ended; output_queued() tells the writer of a new frame, from any thread;
    // shutdown_transport() wakes a blocked receive and makes later writes fail, from any thread.
    virtual void prepare_transport();
    virtual void start_output();
    virtual bool receive_request_text(std::string& request);
    virtual void transport_ended();
    virtual void output_queued();
    virtual void shutdown_transport();

    // Writer side: the oldest queued frame, taken out of the queue (null when none waits).
    std::shared_ptr<const std::string> take_output() EXCLUDES(output_lock_);
    // Ends the connection after a failed or stalled write, or a frame past the bound (see Sending
    // above), from any thread; only the first call of a connection logs (a write cut short by
    // the connection's end too).
    void output_failed(const std::string& reason) EXCLUDES(output_lock_);

    std::uint64_t request_max_size() const { return request_max_size_; }
    int send_timeout_ms() const { return send_timeout_ms_; }

  private:
    void disconnect() EXCLUDES(clients_lock);
    // Body of the TCP writer thread: writes queued frames until the queue is closed or a write
    // fails.
    void write_loop() EXCLUDES(output_lock_);
    // Drops what is queued and refuses what comes; wakes the TCP writer. Returns how many frames
    // it dropped.
    size_t close_output() EXCLUDES(output_lock_);
    // After disconnect(), on the receive thread: joins the TCP writer, if one was started.
    void stop_output() EXCLUDES(output_lock_);
    std::shared_ptr<const std::string> pop_output() REQUIRES(output_lock_);

    const std::string client_id_;
    const std::uint64_t capacity_;
    const std::uint64_t request_max_size_;
    const int send_timeout_ms_;  // 0: sends wait for ever
    const std::uint64_t max_queued_bytes_;
    const std::uint64_t max_output_bytes_;  // "client_output_max_bytes"
    const platform::socket_handle socket_;

    // Receive thread pushes, request threads pop; changed by both, so atomic.
    std::atomic<std::uint64_t> pending_count_{0};
    std::atomic<std::uint64_t> pending_bytes_{0};  // request text bytes in the queue
    std::atomic<bool> connected_{true};
    boost::lockfree::spsc_queue<dm_process_request_param*> queue_;

    std::set<std::string> session_ids_ GUARDED_BY(clients_lock);
    std::uint64_t running_requests_ GUARDED_BY(clients_lock) = 0;
    std::vector<util::dm_request_stop*> running_stops_ GUARDED_BY(clients_lock);
    bool stopping_requests_ GUARDED_BY(clients_lock) = false;
    // Set by disconnect() while requests are running: the last one to end deletes the proxies.
    bool proxies_pending_ GUARDED_BY(clients_lock) = false;

    // The output queue: request threads push, the writer takes. `output_bytes_` counts the bytes
    // of the frames waiting in it (not the one being written).
    util::dm_mutex output_lock_;
    std::condition_variable_any output_ready_;  // paired with output_lock_; the TCP writer waits
    std::deque<std::shared_ptr<const std::string>> output_ GUARDED_BY(output_lock_);
    std::uint64_t output_bytes_ GUARDED_BY(output_lock_) = 0;
    bool output_closed_ GUARDED_BY(output_lock_) = false;
    // Set once the connection is given up for its output: the first failure logs.
    std::atomic<bool> output_failed_{false};
    // The TCP writer thread; started and joined on the receive thread only.
    std::thread writer_;
};

}  // namespace qel::dm::server
