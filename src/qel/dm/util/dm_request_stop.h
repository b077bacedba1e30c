// The stop of one running request: asked for when its client disconnects, or when the request's
// time budget ("request_time_budget_ms") runs out. Engines and derived-table writers look at it
// between runs of rows (a relaxed atomic load: nothing on the row path) and end the request with
// its failure; what they had half made is removed by their usual failure paths.
//
// dm_request_stop: request(reason) asks for the stop (the first reason is kept); requested()
// tells whether it was asked for; check() raises when it was:
//   client gone:  DM_SYS_UNKNOWN_ERROR "request stopped: client disconnected"
//   time budget:  DM_SYS_UNKNOWN_ERROR "request stopped: request_time_budget_ms=<budget>"
// The request thread installs its request's stop with dm_request_stop_scope; code on that thread
// finds it with current_request_stop() (null outside a request), and an engine hands the pointer
// to the threads it starts. check_request_stop() checks the calling thread's request.
//
// dm_request_deadline(stop, deadline): while it lives, `stop` is asked for with time_budget when
// `deadline` passes (one process-wide watcher thread, started on first use, wakes at the
// earliest deadline; nothing runs on the request's own path).
//
// Thread safety: request() and the readers may run on any threads at once; deadlines may be
// made and ended on any threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qel::dm::util {

class dm_request_stop {
  public:
    enum class reason : int { none = 0, client_gone = 1, time_budget = 2 };

    explicit dm_request_stop(std::uint64_t budget_ms = 0) : budget_ms_(budget_ms) {}
    dm_request_stop(const dm_request_stop&) = delete;
    dm_request_stop& operator=(const dm_request_stop&) = delete;

    void request(reason why) noexcept {
        int none = 0;
        reason_.compare_exchange_strong(none, static_cast<int>(why), std::memory_order_release,
                                        std::memory_order_relaxed);
    }
    // The same with the budget the stop is to name (a stop asked for by another process).
    void request(reason why, std::uint64_t budget_ms) noexcept {
        if (requested()) return;
        budget_ms_.store(budget_ms, std::memory_order_relaxed);
        request(why);
    }
    // Not asked for any more: the object serves the next request.
    void reset() noexcept { reason_.store(0, std::memory_order_relaxed); }
    bool requested() const noexcept { return reason_.load(std::memory_order_relaxed) != 0; }
    reason why() const noexcept {
        return static_cast<reason>(reason_.load(std::memory_order_acquire));
    }
    std::uint64_t budget_ms() const noexcept { return budget_ms_.load(std::memory_order_relaxed); }
    void check() const {
        if (requested()) raise();
    }
    [[noreturn]] void raise() const;

  private:
    std::atomic<int> reason_{0};
    std::atomic<std::uint64_t> budget_ms_;
};

const dm_request_stop* current_request_stop() noexcept;

inline void check_request_stop() {
    if (const dm_request_stop* stop = current_request_stop()) stop->check();
}

// True when `stop` (may be null) was asked for.
inline bool stop_requested(const dm_request_stop* stop) noexcept {
    return stop != nullptr && stop->requested();
}

class dm_request_stop_scope {
  public:
    explicit dm_request_stop_scope(const dm_request_stop* stop) noexcept;
    ~dm_request_stop_scope();
    dm_request_stop_scope(const dm_request_stop_scope&) = delete;
    dm_request_stop_scope& operator=(const dm_request_stop_scope&) = delete;

  private:
    const dm_request_stop* previous_;
};

class dm_request_deadline {
  public:
    dm_request_deadline(dm_request_stop& stop, std::chrono::steady_clock::time_point deadline);
    ~dm_request_deadline();
    dm_request_deadline(const dm_request_deadline&) = delete;
    dm_request_deadline& operator=(const dm_request_deadline&) = delete;

  private:
    dm_request_stop& stop_;
};

}  // namespace qel::dm::util
