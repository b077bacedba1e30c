// dm_once: a one-time initialisation that threads may race to run, like std::call_once, but
// built on a mutex and an atomic flag. An initialisation that throws leaves the flag unset, so the
// next caller runs it again (and gets the same error); std::call_once relies on pthread_once for
// that, which hangs under ThreadSanitizer's interceptor when the function throws.
//
// Thread safety: call() may be called from any number of threads at once; the function runs on one
// of them at a time, and a caller returns only after a run has completed.
#pragma once

#include <atomic>
#include <mutex>

namespace qel::dm::util {

class dm_once {
  public:
    dm_once() = default;
    dm_once(const dm_once&) = delete;
    dm_once& operator=(const dm_once&) = delete;

    template <class F>
    void call(F&& init) {
        if (m_done.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_done.load(std::memory_order_relaxed)) return;
        init();
        m_done.store(true, std::memory_order_release);
    }

  private:
    std::atomic<bool> m_done{false};
    std::mutex m_lock;
};

}  // namespace qel::dm::util
