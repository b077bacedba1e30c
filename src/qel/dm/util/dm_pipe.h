// dm_pipe: one end of the pipe between a master and one of its workers, over a local stream
// socket (platform/dm_local_socket.h says how a pipe name becomes a socket path).
//
// Server end (master): dm_start(name) keeps the name and calls reset(), which closes whatever was
// open and listens at the name's path afresh ("CreateNamedPipe(<name>)" at trace level);
// accept_from(pid, ...) then takes the connection of the started worker. Failures raise
// DM_SYS_FAILED_CREATING_PIPE with "error code=<errno>" (logged "CreateNamedPipe failed: error
// code=<n>", or "could not open pipe: error code=<n>" when a live listener holds the path).
//
// Client end (worker): connect(name) connects to the master's listener; a full backlog is waited
// out for at most 20000 ms. Failures raise DM_SYS_FAILED_CREATING_PIPE "error code=<errno>"
// (logged "could not open pipe: pipe=<name> <n>").
//
// Strings (dm_pipe_string.h): write_string() sends the length and the bytes and reports failure
// by its result ("WriteFile() failed: error code=<n>" then "buf_size=<n>" at error level);
// read_string() reads until the announced length has arrived, and returns false when the peer
// closed the pipe cleanly before a string began. A read failure, a stream that ends inside a
// string and a length beyond the maximum string size (set_max_string_size, default 268435456)
// raise DM_SYS_FAILED_READING_PIPE and close the connection: after a broken string the stream
// cannot be trusted.
//
// set_read_deadline(point) bounds the reads that follow: a read that has nothing before `point`
// closes the connection and raises DM_SYS_FAILED_READING_PIPE "timeout" ("ReadFile() error:
// timeout"); read_timed_out() then tells so until the next deadline is set. No deadline (the
// default, or std::nullopt): reads wait for ever.
//
// close() closes the connection and the listener (whose socket file is removed). The destructor
// closes.
//
// Thread safety: none; one owner at a time (a worker proxy under its lock, or a worker's loop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/platform/dm_local_socket.h"

namespace qel::dm::util {

inline constexpr std::uint64_t default_pipe_max_string_size = 268435456;

class dm_pipe {
  public:
    dm_pipe() = default;
    virtual ~dm_pipe();
    dm_pipe(const dm_pipe&) = delete;
    dm_pipe& operator=(const dm_pipe&) = delete;

    // --- server end -----------------------------------------------------------------------
    void dm_start(const std::string& name);
    void reset();
    // Waits up to `timeout` for a connection from process `pid` and keeps it (true). A connection
    // from any other process is closed and logged. False after the time-out; raises
    // DM_SYS_FAILED_CREATING_PIPE when the listener fails or is closed.
    bool accept_from(pid_t pid, std::chrono::milliseconds timeout);

    // --- client end -----------------------------------------------------------------------
    void connect(const std::string& name);
    // The process at the other end of the connection, or -1.
    pid_t peer_pid() const;

    // --- both -----------------------------------------------------------------------------
    void close();
    // Closes the connection only (the listener stays).
    void disconnect();
    bool is_connected() const { return connection_ >= 0; }
    // True when the peer closed its end (checked without blocking or taking data).
    bool peer_gone() const;
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

    void set_max_string_size(std::uint64_t size) { max_string_size_ = size; }
    std::uint64_t max_string_size() const { return max_string_size_; }

    // One read of at most n bytes: the count (> 0), or 0 at the end of the stream. Raises
    // DM_SYS_FAILED_READING_PIPE on failure.
    std::size_t read(char* buffer, std::size_t n);
    bool write(const char* buffer, std::size_t n);
    // The error number of the last failed write.
    int last_write_error() const { return last_write_error_; }
    bool read_string(std::string& out);
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> point) {
        read_deadline_ = point;
        read_timed_out_ = false;
    }
    bool read_timed_out() const { return read_timed_out_; }
    // True once a read would not wait (bytes came, or the peer closed or failed), false when
    // nothing came within `timeout`.
    bool wait_readable_for(std::chrono::milliseconds timeout);
    bool write_string(const std::string& text);
    // Several strings in order, in as few system calls as possible (a worker's seven outputs).
    bool write_strings(const std::string* const* texts, std::size_t count);

  private:
    void resolve_path();
    // Waits until the connection has bytes, or raises at the read deadline.
    void wait_readable();

    std::string name_;
    std::string path_;
    platform::local_listener listener_;
    int connection_ = -1;
    std::uint64_t max_string_size_ = default_pipe_max_string_size;
    int last_write_error_ = 0;
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    bool read_timed_out_ = false;
    // Bytes received ahead of the reader: headers and short strings cost one system call for
    // many.
    std::vector<char> read_ahead_;
    std::size_t read_ahead_at_ = 0;
    std::size_t read_ahead_end_ = 0;
};

}  // namespace qel::dm::util
