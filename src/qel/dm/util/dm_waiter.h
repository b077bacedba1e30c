// dm_waiter: paces bounded retries. Call wait() as the first step of every attempt: the first
// call returns true at once; later calls sleep for the interval and return true until the number
// of attempts exceeds the maximum, then return false (without sleeping). With maximum 100 and
// interval 10 ms a retry loop makes at most 100 attempts with 99 sleeps.
//
// The sleep is a seam: tests pass their own function to observe or skip the sleeps.
//
// Thread safety: a value object for one caller; not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::dm::util {

class dm_waiter {
  public:
    using sleep_function = std::function<void(std::chrono::milliseconds)>;

    dm_waiter(uint64_t max_attempts, uint64_t interval_ms);
    dm_waiter(uint64_t max_attempts, uint64_t interval_ms, sleep_function sleep);
    virtual ~dm_waiter();

    bool wait();

    uint64_t attempts() const { return attempts_; }

  private:
    uint64_t attempts_ = 0;
    uint64_t max_attempts_;
    uint64_t interval_ms_;
    sleep_function sleep_;
};

}  // namespace qel::dm::util
