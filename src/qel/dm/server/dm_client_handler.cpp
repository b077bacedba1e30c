#include "qel/dm/server/dm_client_handler.h"

#include <algorithm>
#include <system_error>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_handler.h"
#include "qel/dm/server/dm_request_type_scan.h"
#include "qel/dm/server/dm_wire_protocol.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::server {

dm_client_handler::dm_client_handler(platform::socket_handle socket, std::uint64_t capacity,
                                     std::uint64_t request_max_size, int send_timeout_ms,
                                     std::uint64_t max_queued_bytes, std::uint64_t max_output_bytes)
    : client_id_(util::generate_uuid()),
      capacity_(capacity),
      request_max_size_(request_max_size),
      send_timeout_ms_(send_timeout_ms),
      max_queued_bytes_(max_queued_bytes),
      max_output_bytes_(max_output_bytes),
      socket_(socket),
      // The ring is allocated here, whole, so that queuing never allocates; it needs one slot
      // even when the capacity is 0 (every request is then dropped before the push).
      queue_(static_cast<std::size_t>(std::max<std::uint64_t>(capacity, 1))) {
    DM_LOG(debug) << "new dm_client_handler: client_id=" << client_id_;
}

dm_client_handler::~dm_client_handler() {
    // The receive loop joins the writer; this is for a handler whose loop never got there.
    if (writer_.joinable()) {
        close_output();
        platform::shutdown_socket(socket_);
        writer_.join();
    }
    dm_process_request_param* item = nullptr;
    while (queue_.pop(item)) delete item;
    platform::close_socket(socket_);
}

platform::socket_handle dm_client_handler::get_socket() const {
    if (socket_ == platform::invalid_socket) {
        DM_LOG(error) << "fail to dm_client_handler::get_socket(): unset";
        throw util::dm_exception(util::DM_SYS_FAILED_CONNECTING_CLIENT);
    }
    return socket_;
}

void dm_client_handler::add_process_request_msg(const std::string& text) {
    if (pending_count_.load() >= capacity_ ||
        text.size() > max_queued_bytes_ - std::min(max_queued_bytes_, pending_bytes_.load())) {
        DM_LOG(error)
            << "fail to dm_client_handler::add_process_request_msg(): message queue is full msg="
            << util::log_text(text);
        return;
    }
    auto* item = new dm_process_request_param(client_id_, text);
    std::string type;
    const rpcf::dm_rpc_cost cost = scan_request_type(text, type)
                                       ? rpcf::dm_rpc_function_table::cost_of(type)
                                       : rpcf::dm_rpc_cost::heavy;
    item->heavy = cost == rpcf::dm_rpc_cost::heavy ? 1 : 0;
    item->stoppable = cost != rpcf::dm_rpc_cost::light;
    // Counted before the push, so that the pop that may follow at once never takes the count
    // below zero.
    pending_bytes_.fetch_add(text.size());
    if (!queue_.push(item)) {
        pending_bytes_.fetch_sub(text.size());
        delete item;
        util::raise_logged(util::DM_SYS_REQUEST_QUEUE_IS_FULL,
                           "fail to dm_client_handler::add_process_request_msg()(push error): msg=",
                           util::log_text(text));
    }
    pending_count_.fetch_add(1);
    dm_request_handler::notify_request_available();
}

// Returns null when nothing is waiting. Ownership passes from the queue to the caller, so the text
// size is read before the item is handed out.
std::unique_ptr<dm_process_request_param> dm_client_handler::pop_request() {
    dm_process_request_param* item = nullptr;
    if (!queue_.pop(item)) return nullptr;
    pending_bytes_.fetch_sub(item->request_text.size());
    pending_count_.fetch_sub(1);
    return std::unique_ptr<dm_process_request_param>(item);
}

void dm_client_handler::add_session_id(const std::string& session_id) {
    DM_LOG(debug) << "add_session_id(): client_id=" << client_id_
                  << " session_id=" << util::log_text(session_id);
    session_ids_.insert(session_id);
}

// Removing an id that is not in the set is an error, not a no-op. The set is used here without
// locking, while disconnect() clears it under clients_lock, so callers need to hold that lock.
void dm_client_handler::remove_session_id(const std::string& session_id) {
    DM_LOG(debug) << "remove_session_id(): client_id=" << client_id_
                  << " session_id=" << util::log_text(session_id);
    if (session_ids_.erase(session_id) == 0) {
        util::raise_logged(util::DM_SYS_SESSION_ID_IS_INVALID, "fail to remove_session_id(): ",
                           "client_id=" + client_id_ + " session_id=" + util::log_text(session_id));
    }
}

bool dm_client_handler::has_session_id(const std::string& session_id) const {
    return session_ids_.count(session_id) != 0;
}

void dm_client_handler::send_frame(std::shared_ptr<const std::string> frame) {
    std::string overflow;
    {
        util::dm_mutex_scope guard(output_lock_);
        if (output_closed_ || !connected_.load()) {
            throw util::dm_exception(util::DM_SYS_FAILED_SENDING_RESULT,
                                     "client_id=" + client_id_ + " is disconnected");
        }
        const std::uint64_t size = frame->size();
        if (!output_.empty() &&
            size > max_output_bytes_ - std::min(max_output_bytes_, output_bytes_)) {
            overflow = "client_output_max_bytes=" + std::to_string(max_output_bytes_) +
                       " queued_bytes=" + std::to_string(output_bytes_) +
                       " frame_size=" + std::to_string(size);
        } else {
            output_bytes_ += size;
            output_.push_back(std::move(frame));
        }
    }
    if (!overflow.empty()) {
        output_failed(overflow);
        throw util::dm_exception(util::DM_SYS_FAILED_SENDING_RESULT,
                                 "client_id=" + client_id_ + " " + overflow);
    }
    output_queued();
}

std::shared_ptr<const std::string> dm_client_handler::pop_output() {
    if (output_.empty()) return nullptr;
    std::shared_ptr<const std::string> frame = std::move(output_.front());
    output_.pop_front();
    output_bytes_ -= frame->size();
    return frame;
}

std::shared_ptr<const std::string> dm_client_handler::take_output() {
    util::dm_mutex_scope guard(output_lock_);
    return pop_output();
}

size_t dm_client_handler::close_output() {
    std::deque<std::shared_ptr<const std::string>> dropped;
    {
        util::dm_mutex_scope guard(output_lock_);
        output_closed_ = true;
        dropped.swap(output_);
        output_bytes_ = 0;
    }
    output_ready_.notify_all();
    // `dropped` frees the frames outside the lock.
    return dropped.size();
}

void dm_client_handler::output_failed(const std::string& reason) {
    // A write cut short by a disconnect is logged too, as the frame it was writing is lost.
    if (!output_failed_.exchange(true)) {
        DM_LOG(error) << "fail to send to client, disconnecting it: client_id=" << client_id_ << " "
                      << reason;
    }
    // Part of a frame may be on the wire: nothing more can be written to this connection.
    connected_ = false;
    close_output();
    shutdown_transport();
}

void dm_client_handler::write_loop() {
    for (;;) {
        std::shared_ptr<const std::string> frame;
        {
            util::dm_mutex_scope guard(output_lock_);
            output_ready_.wait(output_lock_, [&]() REQUIRES(output_lock_) {
                return output_closed_ || !output_.empty();
            });
            if (output_closed_) return;
            frame = pop_output();
        }
        try {
            // Each send call gives up after the send time-out (SO_SNDTIMEO, set by
            // prepare_transport) when the peer has taken nothing meanwhile.
            server::send_frame(socket_, *frame);
        } catch (const std::exception& e) {
            output_failed(e.what());
            return;
        }
    }
}

void dm_client_handler::start_output() {
    try {
        writer_ = std::thread([this] { write_loop(); });
    } catch (const std::system_error& e) {
        DM_LOG(error) << "fail to CreateThread(): error=" << e.code().value();
        throw util::dm_exception(util::DM_SYS_FAILED_CONNECTING_CLIENT,
                                 "writer thread error=" + std::to_string(e.code().value()));
    }
}

void dm_client_handler::output_queued() {
    output_ready_.notify_one();
}

void dm_client_handler::stop_output() {
    if (!writer_.joinable()) return;
    // Output is closed and the socket shut down by now (disconnect()), so a writer blocked in a
    // send returns at once.
    close_output();
    writer_.join();
}

// Runs on the receiving thread before the first read; an error here skips reading and goes
// straight to the clean-up in receive_loop().
void dm_client_handler::prepare_transport() {
    if (!platform::set_no_delay(get_socket())) {
        // Read right after the failed call, before another socket call can overwrite it.
        const int error = platform::last_socket_error();
        util::raise_logged(util::DM_SYS_FAILED_CONNECTING_CLIENT,
                           "fail to setsockopt(): ", "error=" + std::to_string(error));
    }
    // A timeout of zero or less leaves the socket's own setting. With one set, a client that stops
    // reading makes the send fail rather than hold send_lock_ without end.
    if (send_timeout_ms_ > 0 && !platform::set_send_timeout(socket_, send_timeout_ms_)) {
        const int error = platform::last_socket_error();
        DM_LOG(error) << "fail to setsockopt(SO_SNDTIMEO): error=" << error;
        throw util::dm_exception(util::DM_SYS_FAILED_CONNECTING_CLIENT,
                                 "error=" + std::to_string(error));
    }
}

bool dm_client_handler::receive_request_text(std::string& request) {
    dm_socket_source source(socket_);
    return receive_request(source, request_max_size_, request);
}

// Called between the end of reading and disconnect(); a plain socket has nothing to do at this
// point.
void dm_client_handler::transport_ended() {}

void dm_client_handler::shutdown_transport() {
    // The handle stays open until the destructor, so a thread still using it cannot hit a number
    // the system has given to another connection.
    platform::shutdown_socket(socket_);
}

void dm_client_handler::receive_loop() {
    DM_LOG(info) << "CONNECT CLIENT: client_id=" << client_id_;
    try {
        prepare_transport();
        start_output();
        std::string request;
        while (receive_request_text(request)) {
            DM_LOG(debug) << "RECV REQ: client_id=" << client_id_
                          << " content=" << util::log_text(request);
            add_process_request_msg(request);
        }
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to handle message: " << util::log_text(e.what());
    }
    transport_ended();
    disconnect();
    stop_output();
    // Said once the clean-up is done: the client's place is free and its proxies are gone.
    DM_LOG(info) << "DISCONNECT CLIENT: client_id=" << client_id_;
}

void dm_client_handler::disconnect() {
    DM_LOG(debug) << "delete dm_client_handler: client_id=" << client_id_;
    connected_ = false;
    // What is still queued for the client goes now; the frame being written ends with the
    // shutdown below. Answers and events that the client will never get are logged as a failed
    // send is.
    if (const size_t not_sent = close_output(); not_sent != 0 && !output_failed_.exchange(true)) {
        DM_LOG(error) << "fail to send to client, disconnecting it: client_id=" << client_id_
                      << " frames_not_sent=" << not_sent;
    }
    dm_request_handler::unregister_client(*this);
    // Out of the list, no request thread can pop from this queue any more: drop what is left.
    dm_process_request_param* item = nullptr;
    while (queue_.pop(item)) {
        pending_bytes_.fetch_sub(item->request_text.size());
        delete item;
        pending_count_.fetch_sub(1);
    }
    // Out of the list, no request of this client can start any more; one still running may yet
    // create proxies, so the last of them deletes them when it ends.
    bool delete_now = false;
    {
        util::dm_mutex_scope guard(clients_lock);
        session_ids_.clear();
        // What runs for this client goes no further: nobody will read its answer.
        stopping_requests_ = true;
        for (util::dm_request_stop* stop : running_stops_)
            stop->request(util::dm_request_stop::reason::client_gone);
        delete_now = running_requests_ == 0;
        proxies_pending_ = !delete_now;
        if (!delete_now) {
            DM_LOG(debug) << "delete_client_proxies() after the running requests: client_id="
                          << client_id_ << " running=" << running_requests_;
        }
    }
    if (delete_now) delete_proxies();
    shutdown_transport();
}

void dm_client_handler::add_running_stop(util::dm_request_stop& stop) {
    if (stopping_requests_) stop.request(util::dm_request_stop::reason::client_gone);
    running_stops_.push_back(&stop);
}

void dm_client_handler::remove_running_stop(util::dm_request_stop& stop) {
    std::erase(running_stops_, &stop);
}

// Returns true when the caller has to delete the proxies. If disconnect() found 2 running
// requests, the first end lowers the count to 1 and returns false, the second reaches 0, clears
// the flag and returns true. The caller must hold clients_lock, which guards these fields in
// disconnect().
bool dm_client_handler::request_ended() {
    if (running_requests_ > 0) --running_requests_;
    if (running_requests_ != 0 || !proxies_pending_) return false;
    proxies_pending_ = false;
    return true;
}

void dm_client_handler::delete_proxies() {
    DM_LOG(debug) << "delete_client_proxies(): client_id=" << client_id_;
    // A store error is logged and not passed on, so that disconnect() still reaches the socket
    // shutdown.
    try {
        persistent::dm_persistent_data_manager::delete_client_proxies(client_id_);
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to delete_client_proxies(): client_id=" << client_id_ << " "
                      << e.what();
    }
}

}  // namespace qel::dm::server
