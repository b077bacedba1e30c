/*
 * Wraps IPv4 TCP sockets in calls that return a plain result, while fail() keeps the errno value
 * of a failure for last_socket_error(). A server goes from open_listener() to accept_connection(),
 * a client starts with connect_to(), and both then use the same send, receive and wait calls. A
 * success does not clear the stored error, so it means something only right after a call that
 * failed and recorded one.
 */
#include "qel/dm/platform/dm_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::dm::platform {

namespace {

// One value per thread, so a failure on another thread cannot replace it before the caller reads
// it.
thread_local int t_last_error = 0;

// Must run before a clean-up call such as close(), which may change errno. The -1 lets callers
// return the result directly.
int fail() {
    t_last_error = errno;
    return -1;
}

// Resolves an IPv4 address; empty means any local address (listener) or loopback (client).
bool resolve_ipv4(const std::string& host, bool passive, in_addr& out) {
    if (host.empty()) {
        out.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // getaddrinfo has its own error codes and sets errno only for EAI_SYSTEM, so other
        // failures are reported as EHOSTUNREACH.
        t_last_error = (rc == EAI_SYSTEM) ? errno : EHOSTUNREACH;
        return false;
    }
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

int last_socket_error() {
    return t_last_error;
}

// On failure `failed_step` receives "address", "socket", "setsockopt", "bind" or "listen"; on
// success it is left untouched.
socket_handle open_listener(const std::string& address, std::uint16_t port, int backlog,
                            std::string& failed_step) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!resolve_ipv4(address, true, addr.sin_addr)) {
        failed_step = "address";
        return invalid_socket;
    }
    socket_handle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail();
        failed_step = "socket";
        return invalid_socket;
    }
    int on = 1;
    const char* step = nullptr;
    // Without this option a restarted server could be refused its port while old connections
    // linger in TIME_WAIT.
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        step = "setsockopt";
    } else if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        step = "bind";
    } else if (::listen(s, backlog) != 0) {
        step = "listen";
    }
    if (step != nullptr) {
        fail();
        ::close(s);
        failed_step = step;
        return invalid_socket;
    }
    return s;
}

socket_handle accept_connection(socket_handle listener, std::uint32_t& peer_port) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        socket_handle s =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (s >= 0) {
            peer_port = peer.sin_port;
            return s;
        }
        // A connection reset before it was taken, or a network error pending on it, is the peer's
        // business, not the listener's: take the next one.
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case EPERM:
                // Restarts the enclosing loop, whereas the default case leaves the switch and
                // reports the error.
                continue;
            default:
                break;
        }
        fail();
        return invalid_socket;
    }
}

// Shortages of descriptors or kernel memory can pass once something is released, so the same
// listener may be tried again later.
bool is_temporary_accept_error(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Lifts the soft limit to the hard one, which needs no privilege: 1024 with a hard limit of 4096
// becomes 4096. If that is refused, the current soft limit is returned; -1 stands for both unknown
// and unlimited.
long raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

socket_handle connect_to(const std::string& host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!resolve_ipv4(host, false, addr.sin_addr)) return invalid_socket;
    socket_handle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail();
        return invalid_socket;
    }
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fail();
        ::close(s);
        return invalid_socket;
    }
    // Requests and answers are small frames written whole; waiting to coalesce them only adds
    // latency.
    set_no_delay(s);
    return s;
}

// connect_to() ignores this result, since a connection without the option still works.
// accept_connection() does not set it.
bool set_no_delay(socket_handle socket) {
    int on = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        fail();
        return false;
    }
    return true;
}

bool set_receive_timeout(socket_handle socket, int timeout_ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. Zero turns the time-out off; when a set one expires, the
    // receive fails with EAGAIN or EWOULDBLOCK.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        fail();
        return false;
    }
    return true;
}

// The limit holds for a single send(), so send_all() may take longer in total when the data goes
// out in several parts.
bool set_send_timeout(socket_handle socket, int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        fail();
        return false;
    }
    return true;
}

ssize_t receive_some(socket_handle socket, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return fail();
    }
}

ssize_t receive_exact(socket_handle socket, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = receive_some(socket, buffer + got, size - got);
        if (n < 0) return n;
        // The peer ended the stream early: asked for 8 bytes with 5 received, the result is 5, so
        // callers must compare it with `size`. An error returns -1 instead, without the count so
        // far.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t send_all(socket_handle socket, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        // The flag turns a write to a vanished peer into EPIPE instead of a SIGPIPE. A send may
        // take only part of the data, hence the loop.
        ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

int wait_readable(socket_handle socket, int timeout_ms) {
    pollfd p{};
    p.fd = socket;
    p.events = POLLIN;
    for (;;) {
        int rc = ::poll(&p, 1, timeout_ms);
        // poll also reports hang-ups and errors unasked, so 1 means that a receive will not block,
        // not that data is there.
        if (rc >= 0) return rc > 0 ? 1 : 0;
        if (errno == EINTR) continue;
        return fail();
    }
}

void shutdown_socket(socket_handle socket) {
    // Acts on the connection, not the descriptor: a thread blocked in recv() wakes up and
    // duplicates are affected too, but the descriptor still has to be closed.
    if (socket != invalid_socket) ::shutdown(socket, SHUT_RDWR);
}

void close_socket(socket_handle socket) {
    if (socket != invalid_socket) ::close(socket);
}

socket_handle duplicate_socket(socket_handle socket) {
    if (socket == invalid_socket) return invalid_socket;
    // Both descriptors share one connection, which stays open until each is closed. Plain dup()
    // would lose close-on-exec.
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? fail() : copy;
}

std::uint16_t local_port(socket_handle socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // For a socket bound to port 0 this yields the port the system chose; 0 as a result means the
    // query failed.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace qel::dm::platform
