/*
 * Routes SIGINT and SIGTERM to a handler on a dedicated thread: both are blocked first, then a
 * detached thread inherits that mask and loops on sigwait.
 */
#include "qel/dm/platform/dm_signal.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

namespace qel::dm::platform {

bool start_termination_signal_thread(std::function<void(int)> handler, int& failed_signal) {
    sigset_t set;
    sigemptyset(&set);
    // Set ahead of each step, so an early return already names the signal; a failed mask or thread
    // start reports SIGINT.
    failed_signal = SIGINT;
    if (sigaddset(&set, SIGINT) != 0) return false;
    failed_signal = SIGTERM;
    if (sigaddset(&set, SIGTERM) != 0) return false;
    failed_signal = SIGINT;
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::thread([set, handler = std::move(handler)]() {
            for (;;) {
                int received = 0;
                if (sigwait(&set, &received) == 0) handler(received);
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace qel::dm::platform
