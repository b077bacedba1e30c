// Termination signals, handled the safe way: SIGINT and SIGTERM are blocked in every thread and a
// dedicated thread takes them with sigwait, so that the server's shutdown runs as ordinary code
// on an ordinary thread instead of inside an asynchronous signal handler.
//
// Thread safety: call start_termination_signal_thread once, from the main thread, before any other
// thread is started (threads inherit the blocked set from their creator; a thread started
// earlier would still receive the signals the default way).
#pragma once

#include <functional>

namespace qel::dm::platform {

// Blocks SIGINT and SIGTERM in the calling thread, ignores SIGPIPE (a vanished peer must not end
// the process) and starts a detached thread that waits for SIGINT or SIGTERM and calls
// `handler(signal_number)` with it. The handler is expected to end the process.
// On failure returns false and sets `failed_signal` to the signal whose set-up failed.
bool start_termination_signal_thread(std::function<void(int)> handler, int& failed_signal);

}  // namespace qel::dm::platform
