// The box plot against a literal implementation (full sort, then the scans from both ends) on
// random lists with many ties, and its edge cases.
#include "qel/dm/processor/accumulator/dm_box_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qel::dm::processor::accumulator::box_plot;
using qel::dm::processor::accumulator::box_result;

// Integers are summed as int64_t and halved as a double, so 2 and 3 give 5 / 2.0 = 2.5 and not a
// truncated 2. Floating values are added in their own type.
template <typename T>
double literal_mean(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<double>(static_cast<int64_t>(a) + static_cast<int64_t>(b)) / 2.0;
    } else {
        return (a + b) / 2.0;
    }
}

// Median of the sorted window of size values that starts at first. An odd window has one middle
// element: first 2 and size 3 read x[3]. An even one averages its two middle elements. The size
// must be at least 1, since an empty window would index before its start.
template <typename T>
double literal_median(const std::vector<T>& x, size_t first, size_t size) {
    return size % 2 == 1 ? static_cast<double>(x[first + size / 2])
                         : literal_mean(x[first + size / 2 - 1], x[first + size / 2]);
}

// Reference result that box_plot is compared with. The list comes by value, so the sort leaves the
// caller's order alone. It must not be empty.
template <typename T>
box_result<T> literal_box_plot(std::vector<T> x) {
    box_result<T> r;
    std::sort(x.begin(), x.end());
    const size_t n = x.size();
    // A single value gets a box and whiskers but no outliers. Without this return both fences
    // would equal the value, and the inclusive scans below would put it into lower and upper, as
    // happens to all three values of {7, 7, 7}.
    if (n == 1) {
        r.q1 = r.q2 = r.q3 = static_cast<double>(x[0]);
        r.whisker_min = r.whisker_max = x[0];
        return r;
    }
    r.q2 = literal_median(x, 0, n);
    // With an odd count the middle element belongs to both halves. For 1, 2, 3, 4, 5, m is 2 and
    // the halves are 1, 2, 3 and 3, 4, 5, so q1 is 2 and q3 is 4.
    if (n % 2 == 1) {
        const size_t m = (n - 1) / 2;
        r.q1 = literal_median(x, 0, m + 1);
        r.q3 = literal_median(x, m, n - m);
    } else {
        // With an even count the halves share nothing: 1, 2, 3, 4 splits into 1, 2 and 3, 4, which
        // gives 1.5 and 3.5.
        r.q1 = literal_median(x, 0, n / 2);
        r.q3 = literal_median(x, n / 2, n / 2);
    }
    const double lower_fence = r.q1 - 1.5 * (r.q3 - r.q1);
    const double upper_fence = r.q3 + 1.5 * (r.q3 - r.q1);
    // Both scans count a value equal to the fence as an outlier. They run from the ends inwards,
    // so lower comes out ascending and upper descending. They are independent: when the box has no
    // height, one value can land in both lists.
    size_t i = 0;
    while (i < n && static_cast<double>(x[i]) <= lower_fence) r.lower.push_back(x[i++]);
    // The whisker is the first value the scan did not take. If it took them all, i equals n and
    // x[i] would be past the end, so the edge of the box stands in.
    r.whisker_min = i < n ? x[i] : static_cast<T>(r.q1);
    size_t j = n;
    while (j > 0 && static_cast<double>(x[j - 1]) >= upper_fence) r.upper.push_back(x[--j]);
    r.whisker_max = j > 0 ? x[j - 1] : static_cast<T>(r.q3);
    return r;
}

// Compares exactly, without a tolerance, and the outlier lists must also agree in order. Zeros of
// either sign count as equal, so a tie between -0.0 and 0.0 may be resolved either way.
template <typename T>
void expect_equal_results(const box_result<T>& got, const box_result<T>& want) {
    EXPECT_EQ(got.q1, want.q1);
    EXPECT_EQ(got.q2, want.q2);
    EXPECT_EQ(got.q3, want.q3);
    EXPECT_EQ(got.whisker_min, want.whisker_min);
    EXPECT_EQ(got.whisker_max, want.whisker_max);
    EXPECT_EQ(got.lower, want.lower);
    EXPECT_EQ(got.upper, want.upper);
}

// Adds the whole input list to any failure message, which is practical for short lists; the
// long-list test calls expect_equal_results directly and names the case and length instead.
template <typename T>
void expect_same(const box_result<T>& got, const box_result<T>& want, const std::vector<T>& x) {
    SCOPED_TRACE(::testing::PrintToString(x));
    expect_equal_results(got, want);
}

TEST(dm_box_plot_test, edge_cases) {
    struct box_case {
        std::vector<int64_t> values;
        double q1, q2, q3;
        int64_t whisker_min, whisker_max;
        std::vector<int64_t> lower, upper;
    };
    // In the second case the sorted values are 1, 2, 3, 4, 100 with q1 2 and q3 4, so the fences
    // are 2 - 3 = -1 and 4 + 3 = 7. Only 100 lies outside, and whisker_max falls back to 4.
    const std::vector<box_case> cases = {
        {{1, 2, 3, 4, 5}, 2, 3, 4, 1, 5, {}, {}},
        {{100, 2, 4, 1, 3}, 2, 3, 4, 1, 4, {}, {100}},
        {{1, 2, 3, 4}, 1.5, 2.5, 3.5, 1, 4, {}, {}},
        {{7}, 7, 7, 7, 7, 7, {}, {}},
        {{7, 7, 7}, 7, 7, 7, 7, 7, {7, 7, 7}, {7, 7, 7}},
        // q1 = q3 = 5: no value above the lower fence, so whisker_min is the box's edge.
        {{5, 1, 5, 5, 5}, 5, 5, 5, 5, 1, {1, 5, 5, 5, 5}, {5, 5, 5, 5}},
    };
    for (const box_case& c : cases) {
        // box_plot gets a copy, so the trace below prints the values in the order the case lists
        // them, whatever happens to x.
        std::vector<int64_t> x = c.values;
        const box_result<int64_t> r = box_plot(x);
        SCOPED_TRACE(::testing::PrintToString(c.values));
        EXPECT_EQ(r.q1, c.q1);
        EXPECT_EQ(r.q2, c.q2);
        EXPECT_EQ(r.q3, c.q3);
        EXPECT_EQ(r.whisker_min, c.whisker_min);
        EXPECT_EQ(r.whisker_max, c.whisker_max);
        EXPECT_EQ(r.lower, c.lower);
        EXPECT_EQ(r.upper, c.upper);
    }
    // Integer means add as 64-bit integers; sums beyond them do not wrap.
    std::vector<int64_t> big = {INT32_MAX, INT32_MAX};
    // Added in 32 bits, the two values would wrap to -2 and the median would be -1.
    EXPECT_EQ(box_plot(big).q2, static_cast<double>(INT32_MAX));
    std::vector<int64_t> huge = {INT64_MAX, INT64_MAX};
    // The expected value is INT64_MAX rounded to the nearest double, which is 2 to the power 63. A
    // wrapped 64-bit sum would give -1 here too.
    EXPECT_EQ(box_plot(huge).q2, static_cast<double>(INT64_MAX));
}

TEST(dm_box_plot_test, matches_a_full_sort_on_random_lists) {
    // The fixed seed makes each run draw the same lists, so a failing round can be repeated.
    std::mt19937_64 random(99);
    for (int round = 0; round < 400; ++round) {
        const size_t n = 1 + random() % 40;
        // Values are drawn from at most 30 neighbouring integers starting at -5, so ties are
        // frequent; a spread of 1 makes all draws equal before the far values are made.
        const uint64_t spread = 1 + random() % 30;
        std::vector<int64_t> ints(n);
        std::vector<double> reals(n);
        for (size_t i = 0; i < n; ++i) {
            ints[i] = static_cast<int64_t>(random() % spread) - 5;
            if (random() % 10 == 0) ints[i] *= 50;  // some far values
            // Dividing by 4 is exact in binary, so ties among the integers remain ties among the
            // doubles; -5 becomes -1.25.
            reals[i] = static_cast<double>(ints[i]) / 4.0;
        }
        std::vector<int64_t> ints_copy = ints;
        // The order in which the two arguments are evaluated is unspecified. Giving box_plot its
        // own copy keeps ints unchanged for the reference and for the trace.
        expect_same(box_plot(ints_copy), literal_box_plot(ints), ints);
        std::vector<double> reals_copy = reals;
        expect_same(box_plot(reals_copy), literal_box_plot(reals), reals);
    }
}

// Long lists take the values at the wanted positions out through a histogram of the range,
// unless the parts that hold them are too full: both ways, on lists of both kinds.
TEST(dm_box_plot_test, long_lists_match_a_full_sort) {
    // All cases draw from this one engine, so adding, removing or reordering cases or lengths
    // changes the values that later ones get.
    std::mt19937_64 random(7);
    const auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    struct list_case {
        const char* name;
        std::function<double(size_t)> real;      // the i-th double
        std::function<int64_t(size_t)> integer;  // the i-th integer
    };
    const double inf = std::numeric_limits<double>::infinity();
    const list_case cases[] = {
        {"wide spread", [&](size_t) { return uniform(-1e6, 1e6); },
         [&](size_t) { return static_cast<int64_t>(random() % 2000000) - 1000000; }},
        {"many ties, small range", [&](size_t) { return static_cast<double>(random() % 40) / 8; },
         [&](size_t) { return static_cast<int64_t>(random() % 40); }},
        {"few distinct values", [&](size_t) { return static_cast<double>(random() % 3); },
         [&](size_t) { return static_cast<int64_t>(random() % 3); }},
        {"a cluster and a few far values",
         [&](size_t i) { return i % 1000 == 0 ? uniform(-1e300, 1e300) : uniform(0, 1); },
         [&](size_t i) {
             // Far values sit at every thousandth index, 41 of them in a list of 40001, and span
             // the 64-bit range. Nearly everything else falls into 0 to 99, a tiny stretch of that
             // range, and the quartiles lie there.
             return i % 1000 == 0 ? static_cast<int64_t>(random())
                                  : static_cast<int64_t>(random() % 100);
         }},
        {"signs, zeros and the ends of the range",
         [&](size_t i) {
             const double ends[] = {-0.0,
                                    0.0,
                                    inf,
                                    -inf,
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::lowest()};
             // Only about one element in seven is an end, so the quartiles stay between -10 and 10
             // and the fences finite. Infinite quartiles could produce NaN, which EXPECT_EQ never
             // accepts as equal.
             return i % 7 == 0 ? ends[random() % 6] : uniform(-10, 10);
         },
         [&](size_t i) {
             // The distance between these two limits does not fit in int64_t, so this list
             // exercises range arithmetic at its widest.
             const int64_t ends[] = {0, -1, std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::min()};
             return i % 7 == 0 ? ends[random() % 4]
                               : static_cast<int64_t>(random() % 200000) - 100000;
         }},
        {"all equal", [](size_t) { return -2.5; }, [](size_t) { return int64_t{9}; }},
    };
    for (const list_case& c : cases) {
        // Odd and even lengths are both needed, because the quartile halves share the middle
        // element only when the length is odd.
        for (size_t n : {size_t{16383}, size_t{16384}, size_t{16385}, size_t{40001}}) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            std::vector<double> reals(n);
            std::vector<int64_t> ints(n);
            for (size_t i = 0; i < n; ++i) {
                reals[i] = c.real(i);
                ints[i] = c.integer(i);
            }
            // The reference results must be computed first: below, box_plot receives the lists
            // themselves and not copies.
            const box_result<double> want_real = literal_box_plot(reals);
            const box_result<int64_t> want_int = literal_box_plot(ints);
            expect_equal_results(box_plot(reals), want_real);
            expect_equal_results(box_plot(ints), want_int);
        }
    }
}

}  // namespace
