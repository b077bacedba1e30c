// The locks of the server, annotated for clang's thread-safety analysis (dm_thread_annotations.h),
// so that GUARDED_BY / REQUIRES rules written against them are checked at compile time.
//
// dm_thread_lock: a recursive mutex (the owning thread may re-enter and must unlock as many
// times). It never times out. dm_thread_lock_scope locks it for the life of the scope. (The
// analysis knows no re-entry: a function that takes the lock again while holding it in the same
// body is reported; taking it again in a called function is not.)
//
// dm_mutex: a plain (non-recursive) mutex; dm_mutex_scope locks it for the life of the scope.
// dm_shared_mutex: a reader/writer mutex; dm_exclusive_scope holds it alone, dm_shared_scope
// shares it with other readers.
//
// Every lock meets BasicLockable, so std::condition_variable_any and std::unique_lock work with it
// too (the analysis does not follow those). A lock must not be held when destroyed.
//
// Thread safety: the locks are the synchronisation primitives themselves; a scope belongs to the
// thread that made it.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "qel/dm/util/dm_thread_annotations.h"

namespace qel::dm::util {

class CAPABILITY("mutex") dm_thread_lock {
  public:
    dm_thread_lock() = default;
    virtual ~dm_thread_lock() = default;
    dm_thread_lock(const dm_thread_lock&) = delete;
    dm_thread_lock& operator=(const dm_thread_lock&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY dm_thread_lock_scope {
  public:
    explicit dm_thread_lock_scope(dm_thread_lock& lock) ACQUIRE(lock) : lock_(&lock) {
        lock_->lock();
    }
    virtual ~dm_thread_lock_scope() RELEASE() { release(); }
    dm_thread_lock_scope(const dm_thread_lock_scope&) = delete;
    dm_thread_lock_scope& operator=(const dm_thread_lock_scope&) = delete;

    // Unlocks early; later calls and the destructor then do nothing.
    void release() RELEASE() {
        if (lock_ != nullptr) {
            lock_->unlock();
            lock_ = nullptr;
        }
    }

  private:
    dm_thread_lock* lock_;  // null once released
};

class CAPABILITY("mutex") dm_mutex {
  public:
    dm_mutex() = default;
    dm_mutex(const dm_mutex&) = delete;
    dm_mutex& operator=(const dm_mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY dm_mutex_scope {
  public:
    explicit dm_mutex_scope(dm_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~dm_mutex_scope() RELEASE() { mutex_.unlock(); }
    dm_mutex_scope(const dm_mutex_scope&) = delete;
    dm_mutex_scope& operator=(const dm_mutex_scope&) = delete;

  private:
    dm_mutex& mutex_;
};

class CAPABILITY("mutex") dm_shared_mutex {
  public:
    dm_shared_mutex() = default;
    dm_shared_mutex(const dm_shared_mutex&) = delete;
    dm_shared_mutex& operator=(const dm_shared_mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY dm_exclusive_scope {
  public:
    explicit dm_exclusive_scope(dm_shared_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~dm_exclusive_scope() RELEASE() { mutex_.unlock(); }
    dm_exclusive_scope(const dm_exclusive_scope&) = delete;
    dm_exclusive_scope& operator=(const dm_exclusive_scope&) = delete;

  private:
    dm_shared_mutex& mutex_;
};

class SCOPED_CAPABILITY dm_shared_scope {
  public:
    explicit dm_shared_scope(dm_shared_mutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~dm_shared_scope() RELEASE() { mutex_.unlock_shared(); }
    dm_shared_scope(const dm_shared_scope&) = delete;
    dm_shared_scope& operator=(const dm_shared_scope&) = delete;

  private:
    dm_shared_mutex& mutex_;
};

}  // namespace qel::dm::util
