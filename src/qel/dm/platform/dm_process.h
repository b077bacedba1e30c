// Child processes and the end of this process, over posix_spawn and waitpid.
//
// dm_process starts one program with an argument list (no shell, no path search unless the
// program name has no slash) and can wait for it with a time-out, signal it or kill it. The child
// starts with no blocked signals and default dispositions, whatever this process has set up for
// itself. A dm_process that still owns a running child kills and reaps it when destroyed, so no
// child outlives its owner by accident.
//
// Thread safety: one dm_process belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::dm::platform {

class dm_process {
  public:
    struct options {
        std::string stdin_path;         // empty: inherit this process's standard input
        std::string stdout_path;        // empty: inherit this process's standard output
        std::string stderr_path;        // empty: inherit this process's standard error
        std::string working_directory;  // empty: this process's
        // Descriptors of this process the child gets as its standard output and error (-1: none;
        // taken before the paths above).
        int stdout_fd = -1;
        int stderr_fd = -1;
    };

    dm_process() = default;
    dm_process(const dm_process&) = delete;
    dm_process& operator=(const dm_process&) = delete;
    dm_process(dm_process&& other) noexcept;
    dm_process& operator=(dm_process&& other) noexcept;
    ~dm_process();

    // Starts `program` with `args` (argv[1..]). Returns false and sets `error` (an errno value)
    // when the program cannot be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const options& opts, int& error);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until the child ends or the time-out passes. The result is its exit code (0..255;
    // 128 + n when signal n ended it), or nothing when it is still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Sends a signal to the running child (false when none is running or the signal fails).
    bool send_signal(int signal_number);

    // Ends the child at once and reaps it.
    void kill();

  private:
    pid_t pid_ = -1;
};

// Ends this process with `code` without running static destructors or atexit handlers: other
// threads may still be working, and tearing the process-wide state down under them would crash.
// Standard output, standard error and the log are flushed first.
[[noreturn]] void exit_process(int code);

// This process's id.
pid_t current_process_id();

// Resident memory of a process in KiB as /proc reports it (VmRSS), or -1 when unknown.
std::int64_t resident_memory_kib(pid_t pid);
// The largest resident memory the process has had in KiB (VmHWM), or -1 when unknown.
std::int64_t resident_peak_kib(pid_t pid);

}  // namespace qel::dm::platform
