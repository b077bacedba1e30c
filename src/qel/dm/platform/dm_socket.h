// Thin layer over the operating system's TCP sockets (POSIX), so that the listener, the client
// handlers and the command-line client never touch socket calls directly.
//
// Every call reports failure through its result and leaves the error number in
// last_socket_error(); none of them throws. Sends never raise SIGPIPE: a peer that went away
// makes the send fail instead of killing the process.
//
// Thread safety: the functions are free of shared state; a socket handle may be used from several
// threads as the operating system allows (callers serialise writes to one socket themselves).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::dm::platform {

using socket_handle = int;
inline constexpr socket_handle invalid_socket = -1;

// Error number of the last failed socket call of this thread.
int last_socket_error();

// A listening IPv4 stream socket bound to `address` (empty = any local address; a dotted quad or
// a host name that resolves to IPv4) and `port`, with SO_REUSEADDR so that a restarted server can
// take its port back at once. On failure returns invalid_socket and sets `failed_step` to the
// call that failed ("setsockopt", "bind", "listen", "socket" or "address").
socket_handle open_listener(const std::string& address, std::uint16_t port, int backlog,
                            std::string& failed_step);

// Waits for the next connection; `peer_port` receives the peer's port field as stored (network
// byte order). Interrupted waits are resumed.
socket_handle accept_connection(socket_handle listener, std::uint32_t& peer_port);

// True for the accept failures that pass by themselves (descriptors or memory exhausted for a
// while): the listener should pause and try again rather than give up. (accept_connection itself
// takes the next connection after an interrupted call or a connection gone before it was taken.)
bool is_temporary_accept_error(int error);

// Raises this process's soft limit of open descriptors to its hard limit; returns the soft limit
// in force afterwards (-1 when it cannot be read).
long raise_descriptor_limit();

// An IPv4 stream connection to host:port (blocking), or invalid_socket.
socket_handle connect_to(const std::string& host, std::uint16_t port);

// Turns off the coalescing of small writes (TCP_NODELAY): a response frame followed at once by an
// event frame must not wait for the peer's delayed acknowledgement. False on failure.
bool set_no_delay(socket_handle socket);

// Makes a blocked receive give up after `timeout_ms` (0: wait for ever). False on failure.
bool set_receive_timeout(socket_handle socket, int timeout_ms);

// Makes a blocked send give up after `timeout_ms` (0: wait for ever): send_all then fails with
// EAGAIN/EWOULDBLOCK when the peer has taken nothing for that long. False on failure.
bool set_send_timeout(socket_handle socket, int timeout_ms);

// One receive call of at most `size` bytes: > 0 bytes read, 0 end of stream, < 0 failure.
// Interrupted calls are resumed.
ssize_t receive_some(socket_handle socket, char* buffer, std::size_t size);

// Receives exactly `size` bytes unless the stream ends or fails first; returns the count read
// (< size on end of stream) or a negative value on failure.
ssize_t receive_exact(socket_handle socket, char* buffer, std::size_t size);

// Writes the whole buffer; returns `size`, or -1 on failure (a send time-out included: part of the
// buffer may then have been written).
ssize_t send_all(socket_handle socket, const char* data, std::size_t size);

// Waits until the socket has data (or end of stream) to read: 1 ready, 0 timed out, -1 failure.
int wait_readable(socket_handle socket, int timeout_ms);

// Stops both directions: a thread blocked on the socket returns, the peer sees end of stream.
// The handle stays allocated (and so cannot be reused by a new connection) until closed.
void shutdown_socket(socket_handle socket);

void close_socket(socket_handle socket);

// A second handle of the same connection (close-on-exec), or invalid_socket (last_socket_error()).
// Shutting either handle down stops the connection, and the connection stays allocated until both
// are closed: whoever holds the second handle can shut the connection down at any time, even after
// the first was closed, without ever reaching a connection that took the first one's number over.
socket_handle duplicate_socket(socket_handle socket);

// The local port a socket is bound to (0 on failure).
std::uint16_t local_port(socket_handle socket);

}  // namespace qel::dm::platform
