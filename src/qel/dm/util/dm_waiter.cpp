/*
 * Counts attempts and sleeps between them, so that a caller's retry loop ends after a bounded
 * number of tries.
 */
#include "qel/dm/util/dm_waiter.h"

#include <thread>
#include <utility>

namespace qel::dm::util {

dm_waiter::dm_waiter(uint64_t max_attempts, uint64_t interval_ms)
    : dm_waiter(max_attempts, interval_ms,
                [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }) {
}

dm_waiter::dm_waiter(uint64_t max_attempts, uint64_t interval_ms, sleep_function sleep)
    : max_attempts_(max_attempts), interval_ms_(interval_ms), sleep_(std::move(sleep)) {}

dm_waiter::~dm_waiter() = default;

bool dm_waiter::wait() {
    ++attempts_;
    // Tested before the maximum, so even a maximum of 0 allows one attempt.
    if (attempts_ == 1) return true;
    if (attempts_ > max_attempts_) return false;
    sleep_(std::chrono::milliseconds(interval_ms_));
    return true;
}

}  // namespace qel::dm::util
