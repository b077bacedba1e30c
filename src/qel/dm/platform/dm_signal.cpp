/*
 * Signals are blocked and then taken by detached threads, one for termination and one for stop
 * requests, which pass them to a handler as an ordinary call. The termination set-up also blocks
 * SIGUSR1, and the stop thread relies on that: it only waits for the signal, so the termination
 * set-up must run first. A stop request carries its value inside the queued signal itself.
 */
#include "qel/dm/platform/dm_signal.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>

namespace qel::dm::platform {

bool start_termination_signal_thread(std::function<void(int)> handler, int& failed_signal) {
    sigset_t set;
    sigemptyset(&set);
    failed_signal = SIGINT;
    if (sigaddset(&set, SIGINT) != 0) return false;
    failed_signal = SIGTERM;
    if (sigaddset(&set, SIGTERM) != 0) return false;
    // From here on a failure concerns no single signal and is reported as SIGINT.
    failed_signal = SIGINT;
    sigset_t blocked = set;
    if (sigaddset(&blocked, SIGUSR1) != 0) return false;
    if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) return false;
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

bool send_stop_signal(pid_t pid, std::uint64_t value) {
    union sigval carried {};
    carried.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
    return ::sigqueue(pid, SIGUSR1, carried) == 0;
}

bool start_stop_signal_thread(std::function<void(std::uint64_t)> handler) {
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, SIGUSR1) != 0) return false;
    try {
        std::thread([set, handler = std::move(handler)]() {
            for (;;) {
                siginfo_t info{};
                if (sigwaitinfo(&set, &info) != SIGUSR1) continue;
                // A plain kill() arrives with another si_code and carries no value. The parent is
                // looked up anew for each signal, since it changes when the parent ends.
                if (info.si_code != SI_QUEUE || info.si_pid != ::getppid()) continue;
                handler(static_cast<std::uint64_t>(
                    reinterpret_cast<std::uintptr_t>(info.si_value.sival_ptr)));
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace qel::dm::platform
