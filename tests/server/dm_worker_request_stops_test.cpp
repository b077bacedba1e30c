#include <gtest/gtest.h>

#include "qel/dm/server/dm_worker_proxy.h"

namespace qel::dm::server {
namespace {

using reason = util::dm_request_stop::reason;

// The stop signal's 64 bits carry the request's number, the reason and the budget.
TEST(DmWorkerRequestStops, TheSignalCarriesNumberReasonAndBudget) {
    util::dm_request_stop budget(86400000);
    budget.request(reason::time_budget);
    const dm_worker_stop b = decode_worker_stop(encode_worker_stop(4294967295u, budget));
    EXPECT_EQ(b.number, 4294967295u);
    EXPECT_EQ(b.why, reason::time_budget);
    EXPECT_EQ(b.budget_ms, 86400000u);
    util::dm_request_stop gone;
    gone.request(reason::client_gone);
    const dm_worker_stop g = decode_worker_stop(encode_worker_stop(7, gone));
    EXPECT_EQ(g.number, 7u);
    EXPECT_EQ(g.why, reason::client_gone);
}

// A stop reaches the request it names: the running one; one not begun yet (the signal outran the
// request), when it begins; never one begun after a request that has ended.
TEST(DmWorkerRequestStops, AStopReachesOnlyTheRequestItNames) {
    dm_worker_request_stops stops;
    util::dm_request_stop& first = stops.begin(1);
    EXPECT_FALSE(first.requested());
    EXPECT_TRUE(stops.ask({1, reason::time_budget, 500}));
    EXPECT_TRUE(first.requested());
    EXPECT_EQ(first.budget_ms(), 500u);
    stops.end();

    // Late, for request 1: not for request 2.
    EXPECT_FALSE(stops.ask({1, reason::client_gone, 0}));
    EXPECT_FALSE(stops.begin(2).requested());
    stops.end();

    // Early, for request 3, while none runs: request 3 begins stopped, request 4 does not.
    EXPECT_TRUE(stops.ask({3, reason::client_gone, 0}));
    util::dm_request_stop& third = stops.begin(3);
    EXPECT_TRUE(third.requested());
    EXPECT_EQ(third.why(), reason::client_gone);
    stops.end();
    // Early while another runs: kept for its own request, the running one goes on.
    util::dm_request_stop& fourth = stops.begin(4);
    EXPECT_TRUE(stops.ask({5, reason::time_budget, 9}));
    EXPECT_FALSE(fourth.requested());
    stops.end();
    util::dm_request_stop& fifth = stops.begin(5);
    EXPECT_TRUE(fifth.requested());
    EXPECT_EQ(fifth.budget_ms(), 9u);
    stops.end();
    EXPECT_FALSE(stops.begin(6).requested());
    stops.end();
}

}  // namespace
}  // namespace qel::dm::server
