// dm_edge_lookup against std::lower_bound and std::upper_bound: edge sets evenly spread, clustered
// (many in one cell), repeated, of a width that overflows, with an infinite edge, one edge and
// none; values on, just beside and between the edges, beyond both ends and infinite.
#include "qel/dm/processor/accumulator/dm_edge_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qel::dm::processor::accumulator::dm_edge_lookup;

// below(v) must give the number of edges less than v, and at_or_below(v) the number not greater
// than v. They differ only when v equals an edge: for the repeated set and v = 3 they are 3 and 5.
TEST(dm_edge_lookup_test, counts_equal_a_binary_search) {
    std::mt19937_64 rng(11);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct edge_set {
        const char* name;
        std::vector<double> edges;
    };
    std::vector<edge_set> sets = {
        {"none", {}},
        {"one", {2.5}},
        {"repeated", {1, 1, 1, 3, 3, 5, 9, 9}},
        {"overflowing width", {-1.7e308, -1, 0, 1, 1.7e308}},
        {"infinite edge", {-inf, 0, 10}},
        {"signed zero", {-0.0, 1e-300, 2.0}},
    };
    std::vector<double> even;
    for (int i = 1; i <= 20; ++i) even.push_back(-3.7 + i * 61.9);
    sets.push_back({"even", even});
    // The edge 1.0 stretches the range, while 40 edges lie within 1e-9 of zero and five within
    // 4e-12 of 0.5.
    std::vector<double> clustered = {1.0};
    for (int i = 0; i < 40; ++i) clustered.push_back(uniform(0, 1e-9));
    for (int i = 0; i < 5; ++i) clustered.push_back(0.5 + i * 1e-12);
    sets.push_back({"clustered", clustered});
    std::vector<double> many;
    for (int i = 0; i < 5000; ++i) many.push_back(uniform(-1e6, 1e6));
    sets.push_back({"many", many});

    for (edge_set& set : sets) {
        SCOPED_TRACE(set.name);
        // The binary searches need ascending edges, and the clustered and random sets are not
        // built in order.
        std::sort(set.edges.begin(), set.edges.end());
        const std::vector<double>& e = set.edges;
        std::vector<double> values = {-inf, inf, -1e308, 1e308, 0.0, -0.0};
        // Each edge goes in with its two neighbouring doubles, where a count off by one would
        // show.
        for (double x : e) {
            values.push_back(x);
            values.push_back(std::nextafter(x, -inf));
            values.push_back(std::nextafter(x, inf));
        }
        // The random values reach 1 beyond the end edges: 1.5 to 3.5 for the single edge 2.5.
        // Without a finite edge at an end, a million is used there, since the distribution needs
        // finite bounds.
        const double lo = e.empty() || !std::isfinite(e.front()) ? -1e6 : e.front() - 1;
        const double hi = e.empty() || !std::isfinite(e.back()) ? 1e6 : e.back() + 1;
        for (int i = 0; i < 3000; ++i) values.push_back(uniform(lo, hi));
        const dm_edge_lookup lookup(e);
        for (double v : values) {
            ASSERT_EQ(lookup.below(v),
                      static_cast<size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin()))
                << v;
            ASSERT_EQ(lookup.at_or_below(v),
                      static_cast<size_t>(std::upper_bound(e.begin(), e.end(), v) - e.begin()))
                << v;
        }
    }
}

}  // namespace
