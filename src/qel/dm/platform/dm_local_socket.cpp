/*
 * Carries byte streams between processes of one machine over Unix domain sockets, addressed by
 * Windows-style pipe names or absolute paths. local_socket_path turns a name into a path; a server
 * passes it to open_local_listener, takes connections with accept_local and ends with
 * close_local_listener, while a client uses connect_local. Both sides then exchange bytes through
 * the read and write functions and release the descriptor with close_local. Failures come back as
 * a result plus an errno code. The functions share no memory, only the user's folder and the
 * socket files in it.
 */
#include "qel/dm/platform/dm_local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace qel::dm::platform {

namespace {

constexpr const char* windows_pipe_prefix = "\\\\.\\pipe\\";

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The folder private to this user, made when missing; refused when it is not ours alone.
bool private_folder(std::string& folder, int& error) {
    folder = "/tmp/qel_dm-" + std::to_string(::getuid());
    // An existing entry is accepted at this point and judged below, since anyone may create names
    // in /tmp.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno;
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails the directory test
    // even if it leads to a suitable folder.
    if (::lstat(folder.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    // Any permission bit for group or others refuses the folder: mode 0755 leaves 0055 under the
    // mask, 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
        error = EPERM;
        return false;
    }
    return true;
}

bool make_address(const std::string& path, sockaddr_un& address, int& error) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero that the memset above supplies. An empty path
    // is refused too, under the same error code.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int new_socket(int& error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error = errno;
    return fd;
}

// True when a process listens at `path` now.
bool someone_listens(const sockaddr_un& address) {
    int error = 0;
    int fd = new_socket(error);
    if (fd < 0) return false;
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN;
    ::close(fd);
    return live;
}

}  // namespace

bool local_socket_path(const std::string& pipe_name, std::string& path, int& error) {
    if (!pipe_name.empty() && pipe_name.front() == '/') {
        path = pipe_name;
    } else {
        std::string name = starts_with_ignoring_case(pipe_name, windows_pipe_prefix)
                               ? pipe_name.substr(std::strlen(windows_pipe_prefix))
                               : pipe_name;
        for (char& c : name) {
            // Slashes are replaced as well, so the name stays a single component inside the
            // folder: "\\.\pipe\my app/1" ends as "my_app_1".
            const bool plain =
                std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
            if (!plain) c = '_';
        }
        // "." and ".." would name the folders themselves.
        if (name.empty() || name == "." || name == "..") name = "_" + name;
        std::string folder;
        if (!private_folder(folder, error)) return false;
        path = folder + "/" + name;
    }
    sockaddr_un address{};
    // The address itself is dropped; building it checks that the path fits before the caller
    // relies on it.
    return make_address(path, address, error);
}

bool open_local_listener(const std::string& path, int backlog, local_listener& out, int& error) {
    sockaddr_un address{};
    if (!make_address(path, address, error)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a socket may be removed further down; a regular file or folder at this path is left
        // untouched.
        if (!S_ISSOCK(st.st_mode)) {
            error = EEXIST;
            return false;
        }
        if (someone_listens(address)) {
            error = EADDRINUSE;
            return false;
        }
        ::unlink(path.c_str());  // stale: left by a process that ended without cleaning up
    }
    int fd = new_socket(error);
    if (fd < 0) return false;
    // The order matters: until listen runs, connections are refused, so the mode is already 0600
    // when the first client can get in. The closing lstat records which file this listener made.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    out.fd = fd;
    out.path = path;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return true;
}

void close_local_listener(local_listener& listener) {
    // The fd is set to -1 at the end, so a second call does nothing.
    if (listener.fd < 0) return;
    struct stat st {};
    // Compares device and inode because another process may have put its own socket at this path
    // since; that one must stay.
    if (::lstat(listener.path.c_str(), &st) == 0 && st.st_dev == listener.device &&
        st.st_ino == listener.inode) {
        ::unlink(listener.path.c_str());
    }
    ::close(listener.fd);
    listener.fd = -1;
}

int accept_local(const local_listener& listener, int timeout_ms, pid_t& peer_pid, int& error) {
    // A result of -1 with error still 0 means that no connection came this time; only a nonzero
    // error is a failure.
    error = 0;
    pollfd p{listener.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return -1;  // a time-out to the caller, who checks again
        error = errno;
        return -1;
    }
    if (ready == 0) return -1;
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // The client may give up between poll and accept4, which is no fault of the listener.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return -1;
        error = errno;
        return -1;
    }
    peer_pid = local_peer_pid(fd);
    return fd;
}

int connect_local(const std::string& path, int& error) {
    sockaddr_un address{};
    if (!make_address(path, address, error)) return -1;
    int fd = new_socket(error);
    if (fd < 0) return -1;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

pid_t local_peer_pid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel recorded these credentials when the connection was made, so the peer does not
    // supply them itself.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    return credentials.pid;
}

ssize_t local_read_some(int fd, char* buffer, std::size_t size, int& error) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        // 0 means that the peer has closed its sending side, provided size is not 0.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

bool local_write_all(int fd, const char* data, std::size_t size, int& error) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would end the process by default.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool local_write_pieces(int fd, const local_piece* pieces, std::size_t count, int& error) {
    constexpr std::size_t max_vector = 64;
    std::size_t first = 0;  // the first piece not yet written whole
    std::size_t skip = 0;   // bytes of it already written
    while (first < count) {
        iovec vector[max_vector];
        std::size_t used = 0;
        for (std::size_t i = first; i < count && used < max_vector; ++i) {
            const std::size_t offset = i == first ? skip : 0;
            // Leaves out empty pieces, so they take no room in the vector and a send always has
            // bytes to carry.
            if (pieces[i].size == offset) continue;
            vector[used].iov_base = const_cast<char*>(pieces[i].data + offset);
            vector[used].iov_len = pieces[i].size - offset;
            ++used;
        }
        // Only empty pieces were left, so everything has been written.
        if (used == 0) return true;
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = used;
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        auto written = static_cast<std::size_t>(n);
        // Moves past the pieces that went out whole. With sizes 10, 0 and 5 and 12 bytes sent, the
        // first takes 10, the empty one 0, and the remaining 2 become skip in the third; the next
        // round sends its last 3 bytes.
        while (first < count && written >= pieces[first].size - skip) {
            written -= pieces[first].size - skip;
            ++first;
            skip = 0;
        }
        skip += written;
    }
    return true;
}

bool local_peer_gone(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // Checked before POLLIN, so a hang-up counts as gone even when unread bytes are still queued.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLIN) != 0) {
        char c = 0;
        // Peeking leaves the byte for the next real read. Readable with 0 bytes is the end of the
        // stream; EAGAIN and EINTR say nothing about the peer.
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    return false;
}

void close_local(int fd) {
    if (fd >= 0) ::close(fd);
}

pid_t kill_with_parent() {
    // The request comes before getppid: a parent that ended earlier sends no signal, but the
    // returned id then differs from the expected one, which the caller can compare.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return -1;
    return ::getppid();
}

}  // namespace qel::dm::platform
