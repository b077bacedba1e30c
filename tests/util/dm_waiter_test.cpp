/*
 * Drives dm_waiter as a retry loop does, mostly with a callback that records sleeps instead of
 * sleeping, so attempts and pauses can be counted without delay.
 */
#include "qel/dm/util/dm_waiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::dm::util {
namespace {

TEST(DmWaiter, AttemptsAndSleeps) {
    struct waiter_case {
        uint64_t max_attempts;
        std::vector<bool> results;        // of the first calls to wait()
        std::vector<size_t> sleep_after;  // number of sleeps recorded after each call
    };
    // With a maximum of 3, the first call does not sleep, the second and third sleep once each,
    // and later calls return false without sleeping. A maximum of 0 still grants one attempt, just
    // like 1.
    const waiter_case cases[] = {
        {3, {true, true, true, false, false}, {0, 1, 2, 2, 2}},
        {1, {true, false}, {0, 0}},
        {0, {true, false}, {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::chrono::milliseconds> sleeps;
        dm_waiter waiter(c.max_attempts, 10,
                         [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); });
        for (size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(waiter.wait(), c.results[i]) << "max=" << c.max_attempts << " call=" << i;
            EXPECT_EQ(sleeps.size(), c.sleep_after[i]) << "max=" << c.max_attempts << " call=" << i;
        }
        for (auto ms : sleeps) EXPECT_EQ(ms.count(), 10);
    }
}

TEST(DmWaiter, RetryLoopMakesAtMostMaxAttempts) {
    size_t sleeps = 0;
    dm_waiter waiter(100, 10, [&](std::chrono::milliseconds) { ++sleeps; });
    int attempts = 0;
    while (waiter.wait()) ++attempts;
    EXPECT_EQ(attempts, 100);
    // Sleeps fall only between attempts: 100 attempts have 99 gaps, and the refused 101st call
    // adds none.
    EXPECT_EQ(sleeps, 99u);
}

TEST(DmWaiter, RealSleepIsUsedByDefault) {
    dm_waiter waiter(2, 1);
    EXPECT_TRUE(waiter.wait());
    EXPECT_TRUE(waiter.wait());
    EXPECT_FALSE(waiter.wait());
}

}  // namespace
}  // namespace qel::dm::util
