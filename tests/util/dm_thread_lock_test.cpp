#include "qel/dm/util/dm_thread_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qel::dm::util {
namespace {

// Re-entry and a second release are what this test checks; the analysis knows neither.
void owner_may_reenter() NO_THREAD_SAFETY_ANALYSIS {
    dm_thread_lock lock;
    dm_thread_lock_scope outer(lock);
    dm_thread_lock_scope inner(lock);  // would dead-lock on a plain mutex
    std::atomic<bool> taken{false};
    std::thread other([&] {
        dm_thread_lock_scope scope(lock);
        taken = true;
    });
    inner.release();
    inner.release();             // a second release does nothing
    EXPECT_FALSE(taken.load());  // still held once by `outer`
    outer.release();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(DmThreadLock, OwnerMayReenter) {
    owner_may_reenter();
}

TEST(DmThreadLock, SerializesThreads) {
    dm_thread_lock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                dm_thread_lock_scope scope(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace qel::dm::util
