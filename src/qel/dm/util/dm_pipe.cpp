#include "qel/dm/util/dm_pipe.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_pipe_string.h"

namespace qel::dm::util {

namespace {

constexpr int listen_backlog = 4;
// Serves as the buffer's size and as the threshold in read(): a request of at least this many
// bytes bypasses the buffer.
constexpr std::size_t read_ahead_size = 65536;
constexpr auto connect_busy_wait = std::chrono::milliseconds(20000);
constexpr auto connect_busy_pause = std::chrono::milliseconds(50);

// The number is logged directly after `context`, so the context must end where a number can
// follow; the exception carries the number alone.
[[noreturn]] void raise_pipe_error(const std::string& context, int error) {
    DM_LOG(error) << context << error;
    throw dm_exception(DM_SYS_FAILED_CREATING_PIPE, "error code=" + std::to_string(error));
}

}  // namespace

dm_pipe::~dm_pipe() {
    close();
}

void dm_pipe::resolve_path() {
    int error = 0;
    if (!platform::local_socket_path(name_, path_, error)) {
        raise_pipe_error("CreateNamedPipe failed: error code=", error);
    }
}

void dm_pipe::dm_start(const std::string& name) {
    DM_LOG(trace) << "dm_start(" << name << ")";
    name_ = name;
    reset();
}

// May be called again at any time after dm_start(), because the name is kept. Closing comes first:
// the listener this object already holds would otherwise still occupy the path.
void dm_pipe::reset() {
    DM_LOG(trace) << "dm_worker_proxy::reset()";
    close();
    DM_LOG(trace) << "CreateNamedPipe(" << name_ << ")";
    resolve_path();
    int error = 0;
    if (!platform::open_local_listener(path_, listen_backlog, listener_, error)) {
        if (error == EADDRINUSE) raise_pipe_error("could not open pipe: error code=", error);
        raise_pipe_error("CreateNamedPipe failed: error code=", error);
    }
}

// One deadline covers all attempts, so refused connections do not extend the wait: with a timeout
// of 1000 ms, a stranger arriving after 300 ms leaves about 700 ms for the right process.
bool dm_pipe::accept_from(pid_t pid, std::chrono::milliseconds timeout) {
    if (listener_.fd < 0) raise_pipe_error("could not open pipe: error code=", EBADF);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The cast truncates towards zero, so a remainder under one millisecond counts as 0 and
        // still gets an attempt; a timeout of 0 therefore polls once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pid_t peer = -1;
        int error = 0;
        int fd = platform::accept_local(listener_, static_cast<int>(left.count()), peer, error);
        // A negative descriptor with error 0 is no failure; the loop goes round and the deadline
        // decides.
        if (fd < 0) {
            if (error != 0) raise_pipe_error("ConnectNamedPipe failed: error code=", error);
            continue;
        }
        if (peer != pid) {
            DM_LOG(warning) << "pipe connection refused: pipe=" << name_ << " process_id=" << peer
                            << " expected=" << pid;
            platform::close_local(fd);
            continue;
        }
        // An earlier connection is replaced only once the new peer is accepted, and its unread
        // bytes go with it.
        disconnect();
        connection_ = fd;
        return true;
    }
}

// Closes a listener this object may hold as well, so one object serves one end at a time.
void dm_pipe::connect(const std::string& name) {
    DM_LOG(trace) << "dm_pipe::connect(" << name << ")";
    close();
    name_ = name;
    resolve_path();
    const auto deadline = std::chrono::steady_clock::now() + connect_busy_wait;
    for (;;) {
        int error = 0;
        int fd = platform::connect_local(path_, error);
        if (fd >= 0) {
            connection_ = fd;
            return;
        }
        // Only EAGAIN, the full backlog, is worth waiting for; another error, such as a missing
        // socket file, fails at once.
        if (error != EAGAIN) {
            DM_LOG(error) << "could not open pipe: pipe=" << name << " " << error;
            throw dm_exception(DM_SYS_FAILED_CREATING_PIPE, "error code=" + std::to_string(error));
        }
        // Tested after an attempt, so at least one connection attempt is made however late the
        // thread runs.
        if (std::chrono::steady_clock::now() >= deadline) {
            DM_LOG(error) << "could not open pipe wait timeout: pipe=" << name << " " << error;
            throw dm_exception(DM_SYS_FAILED_CREATING_PIPE, "error code=" + std::to_string(error));
        }
        std::this_thread::sleep_for(connect_busy_pause);
    }
}

pid_t dm_pipe::peer_pid() const {
    return connection_ >= 0 ? platform::local_peer_pid(connection_) : -1;
}

// The buffer positions must be cleared with the connection, or the next peer's stream would begin
// with the old peer's leftovers.
void dm_pipe::disconnect() {
    platform::close_local(connection_);
    connection_ = -1;
    read_ahead_at_ = read_ahead_end_ = 0;
}

void dm_pipe::close() {
    disconnect();
    platform::close_local_listener(listener_);
}

// Asks about the socket only; bytes already in the read-ahead buffer can still be read after this
// turns true.
bool dm_pipe::peer_gone() const {
    return platform::local_peer_gone(connection_);
}

std::size_t dm_pipe::read(char* buffer, std::size_t n) {
    if (connection_ < 0) {
        DM_LOG(error) << "ReadFile() error: ERROR_BROKEN_PIPE";
        throw dm_exception(DM_SYS_FAILED_READING_PIPE);
    }
    if (read_ahead_at_ < read_ahead_end_) {
        const std::size_t take = std::min(n, read_ahead_end_ - read_ahead_at_);
        std::memcpy(buffer, read_ahead_.data() + read_ahead_at_, take);
        read_ahead_at_ += take;
        return take;
    }
    if (read_deadline_) wait_readable();
    int error = 0;
    ssize_t got = 0;
    if (n >= read_ahead_size) {
        got = platform::local_read_some(connection_, buffer, n, error);  // large: no copy
    } else {
        read_ahead_.resize(read_ahead_size);
        got = platform::local_read_some(connection_, read_ahead_.data(), read_ahead_size, error);
        if (got > 0) {
            const std::size_t take = std::min(n, static_cast<std::size_t>(got));
            std::memcpy(buffer, read_ahead_.data(), take);
            read_ahead_at_ = take;
            read_ahead_end_ = static_cast<std::size_t>(got);
            return take;
        }
    }
    if (got >= 0) return static_cast<std::size_t>(got);
    disconnect();
    if (error == ECONNRESET || error == EPIPE) {
        DM_LOG(error) << "ReadFile() error: ERROR_BROKEN_PIPE";
        throw dm_exception(DM_SYS_FAILED_READING_PIPE);
    }
    DM_LOG(error) << "ReadFile() error: error code=" << error;
    throw dm_exception(DM_SYS_FAILED_READING_PIPE, "error code=" + std::to_string(error));
}

void dm_pipe::wait_readable() {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *read_deadline_ - std::chrono::steady_clock::now());
        pollfd watched{connection_, POLLIN, 0};
        const int ready =
            left.count() > 0
                ? ::poll(&watched, 1,
                         static_cast<int>(std::min<std::int64_t>(left.count(), 1000000)))
                : 0;
        if (ready > 0) return;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;  // the read reports the failure
        if (std::chrono::steady_clock::now() < *read_deadline_) continue;
        disconnect();
        read_timed_out_ = true;
        DM_LOG(error) << "ReadFile() error: timeout";
        throw dm_exception(DM_SYS_FAILED_READING_PIPE, "timeout");
    }
}

bool dm_pipe::wait_readable_for(std::chrono::milliseconds timeout) {
    if (read_ahead_at_ < read_ahead_end_ || connection_ < 0) return true;
    pollfd watched{connection_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    return ready != 0;  // bytes, a hang-up or a failure: the read tells which
}

bool dm_pipe::write(const char* buffer, std::size_t n) {
    // Preset so that writing without a connection is reported as EPIPE.
    int error = EPIPE;
    if (connection_ >= 0 && platform::local_write_all(connection_, buffer, n, error)) return true;
    last_write_error_ = error;
    DM_LOG(error) << "WriteFile() failed: error code=" << error;
    DM_LOG(error) << "buf_size=" << n;
    return false;
}

// After an exception the position inside the stream is unknown, so the connection is dropped
// whatever was thrown. A false result keeps it.
bool dm_pipe::read_string(std::string& out) {
    try {
        return read_pipe_string([this](char* buffer, std::size_t n) { return read(buffer, n); },
                                max_string_size_, out);
    } catch (...) {
        disconnect();
        throw;
    }
}

bool dm_pipe::write_string(const std::string& text) {
    const std::string* texts[] = {&text};
    return write_strings(texts, 1);
}

// The pieces point into `headers` and the caller's strings, so `headers` gets its full size up
// front and must not grow. Example: "abc" and "" give three pieces (header, text, header) and a
// total of 19 bytes.
bool dm_pipe::write_strings(const std::string* const* texts, std::size_t count) {
    std::vector<std::array<char, pipe_string_header_size>> headers(count);
    std::vector<platform::local_piece> pieces;
    pieces.reserve(2 * count);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char header[pipe_string_header_size];
        encode_pipe_string_header(texts[i]->size(), header);
        std::memcpy(headers[i].data(), header, pipe_string_header_size);
        pieces.push_back({headers[i].data(), pipe_string_header_size});
        if (!texts[i]->empty()) pieces.push_back({texts[i]->data(), texts[i]->size()});
        total += pipe_string_header_size + texts[i]->size();
    }
    int error = EPIPE;
    if (connection_ >= 0 &&
        platform::local_write_pieces(connection_, pieces.data(), pieces.size(), error))
        return true;
    last_write_error_ = error;
    DM_LOG(error) << "WriteFile() failed: error code=" << error;
    DM_LOG(error) << "buf_size=" << total;
    return false;
}

}  // namespace qel::dm::util
