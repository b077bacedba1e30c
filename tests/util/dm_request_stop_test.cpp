/*
 * Tests how a request is told to stop, either by a deadline that passes or by an explicit reason,
 * and how code finds the stop that applies to its thread. A deadline marks its stop from outside
 * the test's own flow, so the first test polls for the mark and then reads the reason through
 * why() or the exception from check(). The second test nests scopes and looks up the current stop
 * inside and after each one.
 */
#include "qel/dm/util/dm_request_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::util {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

bool becomes_requested(const dm_request_stop& stop, std::chrono::milliseconds within) {
    const auto end = clock::now() + within;
    while (!stop.requested() && clock::now() < end) std::this_thread::sleep_for(1ms);
    // Asked once more after the loop, so a stop requested just as the time ran out still counts.
    return stop.requested();
}

// Deadlines fire in their order whatever the order they were made in; one ended before its time
// never fires; the first reason asked for is the one raised.
TEST(DmRequestStop, DeadlinesFireInOrderAndOnlyWhileTheyLive) {
    dm_request_stop late(900), early(100), ended(50);
    std::optional<dm_request_deadline> late_deadline;
    late_deadline.emplace(late, clock::now() + 900ms);
    dm_request_deadline early_deadline(early, clock::now() + 100ms);
    { dm_request_deadline gone(ended, clock::now() + 50ms); }
    EXPECT_TRUE(becomes_requested(early, 5s));
    // Polling returns soon after 100 ms, which leaves about 800 ms before the late deadline is
    // due.
    EXPECT_FALSE(late.requested());
    EXPECT_FALSE(ended.requested());
    EXPECT_EQ(early.why(), dm_request_stop::reason::time_budget);
    EXPECT_TRUE(becomes_requested(late, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.requested());

    dm_request_stop first(10);
    first.request(dm_request_stop::reason::client_gone);
    first.request(dm_request_stop::reason::time_budget);
    try {
        first.check();
        ADD_FAILURE() << "no failure";
    } catch (const dm_exception& e) {
        EXPECT_NE(std::string(e.what()).find("request stopped: client disconnected"),
                  std::string::npos)
            << e.what();
    }
    try {
        early.check();
        ADD_FAILURE() << "no failure";
    } catch (const dm_exception& e) {
        // The 100 in the text is the number given to the constructor of early.
        EXPECT_NE(std::string(e.what()).find("request stopped: request_time_budget_ms=100"),
                  std::string::npos)
            << e.what();
    }
}

// The stop in scope is the calling thread's alone, and the scope restores the one before it.
TEST(DmRequestStop, TheScopeSetsTheCallingThreadsStop) {
    dm_request_stop outer, inner;
    EXPECT_EQ(current_request_stop(), nullptr);
    {
        dm_request_stop_scope a(&outer);
        {
            dm_request_stop_scope b(&inner);
            EXPECT_EQ(current_request_stop(), &inner);
            // Starts non-null, so a null afterwards proves that the new thread stored it; join()
            // makes the read safe.
            const dm_request_stop* seen = &inner;
            std::thread([&] { seen = current_request_stop(); }).join();
            EXPECT_EQ(seen, nullptr);
        }
        EXPECT_EQ(current_request_stop(), &outer);
        outer.request(dm_request_stop::reason::client_gone);
        EXPECT_THROW(check_request_stop(), dm_exception);
    }
    EXPECT_EQ(current_request_stop(), nullptr);
    // The outer stop is still requested, but with none in scope the check has nothing to raise.
    EXPECT_NO_THROW(check_request_stop());
}

}  // namespace
}  // namespace qel::dm::util
