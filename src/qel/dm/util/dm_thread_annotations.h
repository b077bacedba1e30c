// Lock rules the compiler checks: clang's thread-safety attributes, written as macros that are
// empty under other compilers. Build with clang and -Wthread-safety (CMake option
// DM_THREAD_SAFETY) to have the rules checked.
//
//   CAPABILITY(name)             a class is a lock (dm_mutex, dm_thread_lock, ...);
//   SCOPED_CAPABILITY            a class holds a lock for its lifetime (RAII scope);
//   GUARDED_BY(lock)             a variable is read and written only with `lock` held;
//   PT_GUARDED_BY(lock)          the data a pointer points to is guarded by `lock`;
//   ACQUIRED_BEFORE/AFTER(...)   lock order;
//   REQUIRES(...)/REQUIRES_SHARED(...)   the caller holds the locks (exclusively / shared);
//   ACQUIRE/ACQUIRE_SHARED, RELEASE/RELEASE_SHARED/RELEASE_GENERIC   a function takes or gives
//                                back locks (on a scope class: its own lock);
//   TRY_ACQUIRE/TRY_ACQUIRE_SHARED(result, ...)   takes the locks when it returns `result`;
//   EXCLUDES(...)                the caller must not hold the locks (the function takes them);
//   ASSERT_CAPABILITY/ASSERT_SHARED_CAPABILITY(lock)   checks at run time that `lock` is held;
//   RETURN_CAPABILITY(lock)      the function returns (a reference to) `lock`;
//   NO_THREAD_SAFETY_ANALYSIS    the function is not checked (say why next to it).
//
// Thread safety: macros only.
#pragma once

#if defined(__clang__)
#define DM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) DM_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) DM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DM_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) DM_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) DM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DM_THREAD_ANNOTATION(no_thread_safety_analysis)
