// Termination signals, handled the safe way: SIGINT and SIGTERM are blocked in every thread and a
// dedicated thread takes them with sigwait, so that the server's shutdown runs as ordinary code
// on an ordinary thread instead of inside an asynchronous signal handler.
//
// Thread safety: call start_termination_signal_thread once, from the main thread, before any other
// thread is started (threads inherit the blocked set from their creator; a thread started
// earlier would still receive the signals the default way).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace qel::dm::platform {

// Blocks SIGINT and SIGTERM in the calling thread, ignores SIGPIPE (a vanished peer must not end
// the process) and starts a detached thread that waits for SIGINT or SIGTERM and calls
// `handler(signal_number)` with it. The handler is expected to end the process.
// On failure returns false and sets `failed_signal` to the signal whose set-up failed.
// SIGUSR1 is blocked as well: it only ever reaches a thread started by start_stop_signal_thread.
bool start_termination_signal_thread(std::function<void(int)> handler, int& failed_signal);

// Request stops, from a master to its worker: send_stop_signal(pid, value) queues SIGUSR1 with a
// 64-bit value; start_stop_signal_thread(handler) starts a detached thread that takes the ones
// sent by this process's parent (any other sender is ignored) and calls handler(value) on that
// ordinary thread. Both return false on failure.
bool send_stop_signal(pid_t pid, std::uint64_t value);
bool start_stop_signal_thread(std::function<void(std::uint64_t)> handler);

}  // namespace qel::dm::platform
