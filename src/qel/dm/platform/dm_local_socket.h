// Local (Unix-domain) stream sockets: the pipes between a master and its worker processes.
//
// A pipe name becomes a socket path by local_socket_path(): an absolute name ("/...") is the path
// itself; any other name (a Windows pipe name such as \\.\pipe\dm_worker_0 included, its prefix
// dropped) becomes a file of the folder private to this user, /tmp/qel_dm-<uid>, created with
// mode 0700 and refused when it is not a real folder of this user closed to everyone else.
// Characters other than letters, digits, '.', '-' and '_' are written as '_' there.
//
// open_local_listener() replaces a stale socket file (one nobody listens on any more) and refuses
// a path where another process is listening or where something that is not a socket lies. The
// socket file gets mode 0600. close_local_listener() removes the file it created (unless the file
// was replaced in the meantime).
//
// Every call reports failure through its result and an errno value; none throws. Descriptors are
// opened close-on-exec, so started programs never inherit them, and writes never raise SIGPIPE.
//
// Thread safety: free of shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qel::dm::platform {

struct local_listener {
    int fd = -1;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// The socket path of a pipe name; false and `error` set when the private folder cannot be made
// safe or the path is longer than a socket address holds (ENAMETOOLONG).
bool local_socket_path(const std::string& pipe_name, std::string& path, int& error);

// A listening socket at `path` (backlog `backlog`). EADDRINUSE: a live listener holds the path;
// EEXIST: something other than a socket lies there.
bool open_local_listener(const std::string& path, int backlog, local_listener& out, int& error);
void close_local_listener(local_listener& listener);

// Waits up to `timeout_ms` for a connection and accepts it. Result: the connection (>= 0), -1 on
// a time-out (error 0) or a failure (error set). `peer_pid` receives the connecting process id.
int accept_local(const local_listener& listener, int timeout_ms, pid_t& peer_pid, int& error);

// Connects to the listener at `path`; -1 and `error` on failure (EAGAIN: its backlog is full).
int connect_local(const std::string& path, int& error);

// The process id at the other end of a connection, or -1.
pid_t local_peer_pid(int fd);

// One read of at most `size` bytes: > 0 bytes read, 0 end of stream, -1 failure (`error` set).
// Interrupted calls are resumed.
ssize_t local_read_some(int fd, char* buffer, std::size_t size, int& error);

// Writes the whole buffer; false with `error` on failure (EPIPE when the peer has gone).
bool local_write_all(int fd, const char* data, std::size_t size, int& error);

// Writes the pieces in order, as few system calls as the socket allows; false with `error` on
// failure.
struct local_piece {
    const char* data;
    std::size_t size;
};
bool local_write_pieces(int fd, const local_piece* pieces, std::size_t count, int& error);

// True when the peer has closed its end or the connection failed (checked without blocking and
// without taking data).
bool local_peer_gone(int fd);

void close_local(int fd);

// Makes this process receive SIGKILL when the thread that started it ends (its parent's death).
// Returns the parent's id at the time the request took effect, so that the caller can check that
// this is still the parent it expects (a parent that died just before would not send the signal).
// -1 when the request is refused.
pid_t kill_with_parent();

}  // namespace qel::dm::platform
