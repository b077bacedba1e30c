// dm_thread_lock: a recursive mutex (the owning thread may re-enter and must unlock as many
// times). It never times out. dm_thread_lock_scope locks it for the life of the scope.
//
// dm_thread_lock meets BasicLockable, so std::lock_guard / std::unique_lock work with it too.
// It must not be held when destroyed.
//
// Thread safety: dm_thread_lock is the synchronisation primitive itself; a dm_thread_lock_scope
// belongs to the thread that made it.
#pragma once

#include <mutex>

namespace qel::dm::util {

class dm_thread_lock {
public:
    dm_thread_lock() = default;
    virtual ~dm_thread_lock() = default;
    dm_thread_lock(const dm_thread_lock&) = delete;
    dm_thread_lock& operator=(const dm_thread_lock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class dm_thread_lock_scope {
public:
    explicit dm_thread_lock_scope(dm_thread_lock& lock) : lock_(&lock) { lock_->lock(); }
    virtual ~dm_thread_lock_scope() { release(); }
    dm_thread_lock_scope(const dm_thread_lock_scope&) = delete;
    dm_thread_lock_scope& operator=(const dm_thread_lock_scope&) = delete;

    // Unlocks early; later calls and the destructor then do nothing.
    void release() {
        if (lock_ != nullptr) {
            lock_->unlock();
            lock_ = nullptr;
        }
    }

private:
    dm_thread_lock* lock_;  // null once released
};

}  // namespace qel::dm::util
