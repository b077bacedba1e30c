// The aggregation engine and its accumulators: the edge cases of min/max, histograms and hit
// tests on small column files, failures, and a differential test against plain row-by-row
// implementations (min/max, histograms, the box plots' values, hit tests) on random tables and
// row lists with 1 to 4 threads.
#include "qel/dm/processor/dm_aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"
#include "qel/dm/processor/accumulator/dm_histogram_accumulator.h"
#include "qel/dm/processor/accumulator/dm_hit_test.h"
#include "qel/dm/processor/accumulator/dm_value_collector.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using namespace qel::dm::processor;
using namespace qel::dm::processor::accumulator;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::all_rows;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::engine_column;
using qel::dm::test::missing_real;
using qel::dm::util::dm_exception;

// Runs accumulators over small test tables and compares the results with values worked out by hand
// or by plain row-by-row functions. The path is the same throughout: a dm_engine_test_table
// supplies the columns, aggregate runs a fresh dm_aggregator over a row list, and the results are
// then read from the accumulators' own fields. The plain_ functions read the same table cell by
// cell and serve as the reference for the differential tests. The thread limit is shared by the
// whole process, so tests that vary it do so through a guard object.
class thread_num_guard {
  public:
    explicit thread_num_guard(size_t n) { set_parallel_max_num(n); }
    // Sets the limit to 1 rather than to its previous value, so guards must not be nested: the end
    // of an inner one would also end the outer one's setting.
    ~thread_num_guard() { set_parallel_max_num(1); }
};

// The accumulators stay with the caller and hold the results afterwards. The row list is taken by
// value, so a caller can use its own list again.
void aggregate(const dm_engine_test_table& t, std::vector<size_t> rows,
               std::vector<dm_aggregate_accumulator*> list) {
    dm_aggregator aggregator(t.opener(), std::move(rows));
    // With a minimum of 1, even a list of a few rows can be split, so the thread counts chosen by
    // the tests matter on tiny tables.
    aggregator.set_min_rows_per_thread(1);
    aggregator.aggregate(list);
}

// A failure's code and message, or "" when f succeeds.
template <class F>
std::string failure_of(F&& f) {
    // Joins the code and the last message with "|", so one comparison checks both. Exceptions of
    // other types pass through and fail the test.
    try {
        f();
    } catch (const dm_exception& e) {
        return e.last_code() + "|" + e.messages().back();
    }
    return "";
}

// ---- dm_basic_aggregate_accumulator ------------------------------------------------------------

TEST(dm_basic_aggregate_accumulator_test, counts_sums_and_bounds_of_present_values) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Accumulators address columns by position: "i" is 0 and "c" is 4. In "r" both missing_real
    // and its negative stand for an empty cell, which leaves 1.5 and 3.0.
    dm_engine_test_table t(
        {{"i", int_t, {4, std::nullopt, -2, 7}, {}, {}},
         {"r", double_t, {}, {1.5, missing_real, -missing_real, 3.0}, {}},
         {"m", int_t, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}, {}},
         {"n", double_t, {}, {nan, 2.0, 1.0, nan}, {}},
         {"c", category_t, {}, {}, {"a", "b", "a", "b"}}});
    struct expect {
        size_t col;
        uint64_t count;
        // Expected value of has_sum, has_min and has_max alike; when false, the numbers after it
        // are not compared.
        bool has_values;
        double sum, min, max;
    };
    // Column 0 has three present values, 4 - 2 + 7 = 9, and column 1 has two, 1.5 + 3.0 = 4.5.
    // Column 2 is empty throughout.
    for (const expect& e : {expect{0, 3, true, 9, -2, 7}, expect{1, 2, true, 4.5, 1.5, 3.0},
                            expect{2, 0, false, 0, 0, 0}}) {
        dm_basic_aggregate_accumulator acc(e.col);
        aggregate(t, all_rows(4), {&acc});
        EXPECT_EQ(acc.count, e.count) << e.col;
        EXPECT_EQ(acc.has_sum, e.has_values);
        EXPECT_EQ(acc.has_min, e.has_values);
        EXPECT_EQ(acc.has_max, e.has_values);
        if (e.has_values) {
            EXPECT_EQ(acc.sum, e.sum);
            EXPECT_EQ(acc.min, e.min);
            EXPECT_EQ(acc.max, e.max);
        } else {
            // Without values the bounds keep their starting values, and
            // numeric_limits<double>::min() is the smallest positive normal number, not the most
            // negative one. Readers must look at has_min and has_max first.
            EXPECT_EQ(acc.min, std::numeric_limits<double>::min());
            EXPECT_EQ(acc.max, std::numeric_limits<double>::max());
        }
    }
    // NaN is counted and summed but is never the minimum or maximum, wherever it lies.
    dm_basic_aggregate_accumulator with_nan(3);
    // The column is nan, 2, 1, nan, so a NaN comes both before and after the real bounds. One NaN
    // is enough to make the sum NaN.
    aggregate(t, all_rows(4), {&with_nan});
    EXPECT_EQ(with_nan.count, 4u);
    EXPECT_TRUE(std::isnan(with_nan.sum));
    EXPECT_EQ(with_nan.min, 1.0);
    EXPECT_EQ(with_nan.max, 2.0);

    // A category column is refused during the aggregation, not when the accumulator is made.
    dm_basic_aggregate_accumulator text(4);
    EXPECT_EQ(failure_of([&] { aggregate(t, all_rows(4), {&text}); }),
              "DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL|column_index=4");
    // Without rows nothing is read, so nothing fails.
    dm_basic_aggregate_accumulator untouched(4);
    aggregate(t, {}, {&untouched});
    EXPECT_EQ(untouched.count, 0u);
}

// ---- dm_histogram_accumulator ------------------------------------------------------------------

TEST(dm_histogram_accumulator_test, bins_count_values_up_to_their_edge) {
    dm_engine_test_table t({{"v", int_t, {5, 10, 11, 30, std::nullopt}, {}, {}},
                            {"big", double_t, {}, {5, 31, 1, 2, 3}, {}},
                            {"nan", double_t, {}, {1, std::nan(""), 1, 1, 1}, {}}});
    // The edges are handed over unsorted and come back sorted, and the counts follow the sorted
    // order.
    dm_histogram_accumulator acc({30, 10, 20}, 0);
    aggregate(t, all_rows(5), {&acc});
    EXPECT_EQ(acc.edges, (std::vector<double>{10, 20, 30}));
    // An edge belongs to the bin it closes: 5 and 10 fall in the first, 11 in the second and 30 in
    // the last. The missing cell is counted nowhere.
    EXPECT_EQ(acc.counts, (std::vector<uint64_t>{2, 1, 1}));
    EXPECT_EQ(acc.min_value, 5);
    EXPECT_EQ(acc.max_value, 30);

    // 31 lies above the last edge, 30. Such a value fails the whole aggregation and is not
    // dropped.
    dm_histogram_accumulator too_big({10, 20, 30}, 1);
    EXPECT_EQ(failure_of([&] { aggregate(t, all_rows(5), {&too_big}); }),
              "DM_RPC_FAILED_AGGREGATION|fail to dm_histogram_accumulator: value is too big: "
              "value=31");
    // NaN is not less than or equal to any edge, so it ends in the same error as a value that is
    // too big, although the column's other values fit.
    dm_histogram_accumulator nan({10}, 2);
    EXPECT_EQ(failure_of([&] { aggregate(t, all_rows(5), {&nan}); }),
              "DM_RPC_FAILED_AGGREGATION|fail to dm_histogram_accumulator: value is too big: "
              "value=nan");
}

// ---- dm_hit_test -------------------------------------------------------------------------------

struct hit_param {
    // The tests fill this struct by position, so the order of the fields matters, above all that
    // upper comes before lower.
    size_t col;
    int type;
    int test_type;
    // Used for numeric columns; category columns use text instead.
    double target = 0;
    std::string text = "";
    // Greatest distance allowed above the target, and lower the greatest below it. An empty one
    // sets no limit.
    std::optional<double> upper = std::nullopt;
    std::optional<double> lower = std::nullopt;
};

dm_hit_test_parameter make_param(const hit_param& h) {
    dm_hit_test_parameter p;
    // The made-up name, such as "c0", matches no column of the tables here; the position selects
    // the column.
    p.set_column_info("c" + std::to_string(h.col), h.col, h.type);
    p.set_test_type(h.test_type);
    if (h.type == category_t) {
        p.set_target_string(h.text);
    } else {
        p.set_target_value(h.target);
    }
    // A range is set only when given, because an unset one is a state of its own: reading it
    // throws.
    if (h.upper) p.set_upper_range(*h.upper);
    if (h.lower) p.set_lower_range(*h.lower);
    return p;
}

TEST(dm_hit_test_test, finds_the_rows_at_the_smallest_distance) {
    //                          row:  0    1  2  3  4     5     6
    dm_engine_test_table t({{"a", double_t, {}, {3, 7, 5, 4, 6, missing_real, 1000}, {}},
                            {"b", int_t, {9, 4, 6, 9, 6, std::nullopt, 10}, {}, {}},
                            {"c", category_t, {}, {}, {"a", "b", "a", "ab", "a", "b", "a"}}});
    const int lin = hit_test_linear;
    struct hit_case {
        const char* what;
        std::vector<hit_param> params;
        std::vector<size_t> hits;
        double best;
    };
    // This is 2^63, the best_distance an accumulator starts with. It remains when no row qualifies
    // and when only category texts are compared, since those give no distance.
    const double start = 9223372036854775808.0;
    // Some cases traced: with target 5.5 and lower range 0.4, the 5 in row 2 is 0.5 below and
    // drops out, while the 6 in row 4 is 0.5 above and hits. For targets 6 and 7, row 4 holds 6
    // and 6, at distance sqrt(0 + 1) = 1, and row 2 holds 5 and 6, at sqrt(2). With text "b" and
    // target 4, rows 1 and 5 match the text, but row 5 has no number.
    const std::vector<hit_case> cases = {
        {"exact value", {{0, double_t, lin, 5}}, {2}, 0},
        {"equal distances all hit; a missing cell is no candidate",
         {{1, int_t, lin, 5}},
         {1, 2, 4},
         1},
        {"the nearest value wins", {{1, int_t, lin, 5.1}}, {2, 4}, 0.9},
        {"lower range keeps values below the target out",
         {{0, double_t, lin, 5.5, "", {}, 0.4}},
         {4},
         0.5},
        {"upper range 1: a value 2 above the target is no candidate",
         {{0, double_t, lin, 5, "", 1.0, std::nullopt}},
         {2},
         0},
        {"upper range 1 and lower range 1.5 around 4.2",
         {{0, double_t, lin, 4.2, "", 1.0, 1.5}},
         {3},
         0.2},
        {"nothing within the ranges", {{0, double_t, lin, 100, "", 0.5, 0.5}}, {}, start},
        {"category text equality", {{2, category_t, hit_test_text, 0, "a"}}, {0, 2, 4, 6}, start},
        {"two numeric parameters: Euclidean distance",
         {{0, double_t, lin, 6, ""}, {1, int_t, lin, 7, ""}},
         {4},
         1},
        {"category and numeric",
         {{2, category_t, hit_test_text, 0, "b"}, {1, int_t, lin, 4, ""}},
         {1},
         0},
        {"two categories",
         {{2, category_t, hit_test_text, 0, "a"}, {2, category_t, 4, 0, "a"}},
         {0, 2, 4, 6},
         start},
    };
    // On three threads, tied rows such as 1, 2 and 4 may be found by different threads, yet must
    // come out together and in row order.
    for (size_t threads : {1, 3}) {
        thread_num_guard guard(threads);
        for (const hit_case& c : cases) {
            // Made anew for each case, as hits and best_distance are results kept in the object.
            std::unique_ptr<dm_hit_test> test =
                c.params.size() == 1 ? std::make_unique<dm_hit_test>(make_param(c.params[0]))
                                     : std::make_unique<dm_hit_test>(make_param(c.params[0]),
                                                                     make_param(c.params[1]));
            aggregate(t, all_rows(7), {test.get()});
            EXPECT_EQ(test->hits, c.hits) << c.what;
            // Distances such as 6 - 5.1 are not exact in binary, hence the tolerance.
            EXPECT_NEAR(test->best_distance, c.best, 1e-9) << c.what;
        }
    }
}

TEST(dm_hit_test_test, log_scale_puts_one_decade_above_and_below_at_distance_one) {
    // The logarithms of 10 and 1000 are each 1 away from that of 100. 0 and -10 have no real
    // logarithm and must not become hits.
    dm_engine_test_table t({{"a", double_t, {}, {10, 1000, 0, -10}, {}}});
    dm_hit_test log_test(make_param({0, double_t, hit_test_log, 100}));
    aggregate(t, all_rows(4), {&log_test});
    EXPECT_EQ(log_test.hits, (std::vector<size_t>{0, 1}));
    EXPECT_DOUBLE_EQ(log_test.best_distance, 1.0);
    // symlog divides each logarithm by ln 10 (so the two distances may differ in the last bit).
    dm_hit_test symlog(make_param({0, double_t, hit_test_symlog, 100}));
    aggregate(t, all_rows(4), {&symlog});
    // Calling back() on an empty vector is undefined, so the test has to stop here if there are no
    // hits.
    ASSERT_FALSE(symlog.hits.empty());
    // Hits come in row order, so a last hit of at most 1 rules out rows 2 and 3.
    EXPECT_LE(symlog.hits.back(), 1u);
    // 3 / 2.3026 = 1.303 and 2 / 2.3026 = 0.869 lie 0.434 apart, which is 1 / ln 10.
    EXPECT_NEAR(symlog.best_distance, 1.0 / 2.302585092994046, 1e-12);
}

TEST(dm_hit_test_test, a_numeric_parameter_without_target_fails_at_the_first_row) {
    dm_engine_test_table t({{"a", double_t, {}, {1}, {}}});
    // Filled by hand because make_param always sets a target.
    dm_hit_test_parameter p;
    p.set_column_info("a", 0, double_t);
    p.set_test_type(hit_test_linear);
    // Building the test from an incomplete parameter succeeds; the failure comes when the missing
    // target is read.
    dm_hit_test test(p);
    EXPECT_EQ(failure_of([&] { aggregate(t, all_rows(1), {&test}); }),
              "DM_RPC_FAILED_AGGREGATION|target double value in dm_hit_test_parameter is "
              "undefined");
    EXPECT_EQ(failure_of([&] { p.get_upper_range(); }),
              "DM_RPC_FAILED_AGGREGATION|upper range in dm_hit_test_parameter is undefined");
    dm_hit_test_parameter empty;
    EXPECT_EQ(failure_of([&] { empty.get_column_pos(); }),
              "DM_RPC_FAILED_AGGREGATION|column pos in dm_hit_test_parameter is undefined");
}

// ---- differential ------------------------------------------------------------------------------

// Plain implementations: one pass over the rows in order through the per-cell getters.
struct plain_basic {
    // Includes NaN values, so count can be above zero while min and max are empty.
    uint64_t count = 0;
    double sum = 0;
    std::optional<double> min, max;
};

plain_basic plain_min_max(qel::dm::table::dm_table& t, size_t col,
                          const std::vector<size_t>& rows) {
    plain_basic r;
    for (size_t row : rows) {
        double x = 0;
        bool present;
        // Integers are widened to double, so both column types go through the same steps below.
        if (t.get_column_type(col) == int_t) {
            int64_t v = 0;
            present = t.get_int(row, col, v);
            x = static_cast<double>(v);
        } else {
            present = t.get_double(row, col, x);
        }
        if (!present) continue;
        ++r.count;
        r.sum += x;
        // Has to come after the count and the sum and before the bounds: NaN takes part in the
        // first two only, as in the accumulator.
        if (std::isnan(x)) continue;
        if (!r.min || x < *r.min) r.min = x;
        if (!r.max || x > *r.max) r.max = x;
    }
    return r;
}

// Counts per bin by scanning the sorted edges; empty when a value lies above the last edge.
std::optional<std::vector<uint64_t>> plain_histogram(qel::dm::table::dm_table& t, size_t col,
                                                     std::vector<double> edges,
                                                     const std::vector<size_t>& rows) {
    // Sorts its own copy, so callers may pass edges in any order.
    std::sort(edges.begin(), edges.end());
    std::vector<uint64_t> counts(edges.size(), 0);
    for (size_t row : rows) {
        double x = 0;
        bool present;
        if (t.get_column_type(col) == int_t) {
            int64_t v = 0;
            present = t.get_int(row, col, v);
            x = static_cast<double>(v);
        } else {
            present = t.get_double(row, col, x);
        }
        if (!present) continue;
        // The scan below negates x <= edge instead of using x > edge, so that NaN runs past the
        // last edge as a too large value does. Among equal edges the first takes the count: with
        // edges 1, 1, 3 a value of 1 goes to bin 0 and bin 1 stays empty.
        size_t i = 0;
        while (i < edges.size() && !(x <= edges[i])) ++i;
        // Stands for the case in which the accumulator throws.
        if (i == edges.size()) return std::nullopt;
        ++counts[i];
    }
    return counts;
}

// Bins found through the table of equal cells match a plain scan of the edges, for edges as a bin
// count makes them and for edges far from even (many in one cell, a range whose width overflows);
// values on, just beside and between edges.
TEST(dm_histogram_accumulator_test, bins_match_a_plain_scan_for_any_spacing) {
    // The fixed seed gives the same engine sequence in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    struct edge_set {
        const char* name;
        // A function, so the random edges of a set are drawn only when its turn comes.
        std::function<std::vector<double>()> make;
    };
    // For 0 to 8 in 4 bins this gives 2, 4, 6 and 8; the lower end is not an edge. Adding the
    // width step by step lets rounding errors build up in the edges.
    auto by_number = [](double lo, double hi, int bins) {
        std::vector<double> edges;
        const double width = (hi - lo) / bins;
        double edge = lo;
        for (int j = 0; j + 1 < bins; ++j) {
            edge += width;
            edges.push_back(edge);
        }
        // Uses hi itself, not the rounded sum, so that a value equal to hi still has a bin.
        edges.push_back(hi);
        return edges;
    };
    const edge_set sets[] = {
        {"by_number", [&] { return by_number(-3.7, 1234.5, 20); }},
        {"by_number_many", [&] { return by_number(0.1, 0.3, 997); }},
        {"by_number_narrow", [&] { return by_number(1.0, std::nextafter(1.0, 2.0) + 1e-15, 7); }},
        {"by_number_huge", [&] { return by_number(-1e300, 1e300, 13); }},
        {"clustered_points",
         [&] {
             std::vector<double> e = {1e6};
             for (int j = 0; j < 50; ++j) e.push_back(uniform(0, 1));
             return e;
         }},
        {"repeated_points", [&] { return std::vector<double>{5, 1, 1, 1, 3, 3, 9, 9}; }},
        {"many_points_in_one_cell",
         [&] {
             std::vector<double> e = {1.0};
             for (int j = 0; j < 40; ++j) e.push_back(uniform(0, 1e-9));
             for (int j = 0; j < 5; ++j) e.push_back(0.5 + j * 1e-12);
             return e;
         }},
        {"overflowing_width",
         [&] {
             return std::vector<double>{-1.7e308, -1, 0, 1, 1.7e308};
         }},
        {"signed_zero",
         [&] {
             return std::vector<double>{-0.0, 1e-300, 2.0};
         }},
        {"one_point", [&] { return std::vector<double>{2.5}; }},
        {"infinite_points",
         [&] {
             return std::vector<double>{-std::numeric_limits<double>::infinity(), 0, 10};
         }},
    };
    for (const edge_set& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<double> edges = set.make();
        std::vector<double> sorted = edges;
        std::sort(sorted.begin(), sorted.end());
        std::vector<double> values;
        for (double e : sorted) {
            // An infinite edge takes part in the binning but is not used as a cell value.
            if (!std::isfinite(e)) continue;
            values.push_back(e);
            values.push_back(std::nextafter(e, -std::numeric_limits<double>::infinity()));
            // The next double above an edge belongs to a later bin. Above the last edge there is
            // none, and the aggregation would fail, so that neighbour is left out.
            if (e != sorted.back()) values.push_back(std::nextafter(e, sorted.back()));
        }
        const double lo = std::isfinite(sorted.front()) ? sorted.front() - 1 : -1e9;
        for (int j = 0; j < 2000; ++j) values.push_back(uniform(lo, sorted.back()));
        engine_column column{"v", double_t, {}, {}, {}};
        for (double v : values) column.reals.push_back(v);
        dm_engine_test_table t({column});
        std::unique_ptr<qel::dm::table::dm_table> plain = t.open();
        // Receives the edges in their original order, as plain_histogram does; each side sorts for
        // itself.
        dm_histogram_accumulator hist(edges, 0);
        aggregate(t, all_rows(values.size()), {&hist});
        const auto want = plain_histogram(*plain, 0, edges, all_rows(values.size()));
        // An empty result would mean a value above the last edge, and it must not be dereferenced
        // below.
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(hist.counts, *want);
    }
}

// The hit rows of a one-parameter linear test with ranges.
std::vector<size_t> plain_hits(qel::dm::table::dm_table& t, size_t col, double target,
                               std::optional<double> upper, std::optional<double> lower,
                               const std::vector<size_t>& rows) {
    // The same starting distance as in the accumulator, so the first candidate within the ranges
    // normally replaces it.
    double best = 9223372036854775808.0;
    std::vector<size_t> hits;
    for (size_t row : rows) {
        double c = 0;
        // Reads with get_double, so this reference is for real columns only.
        if (!t.get_double(row, col, c) || std::isnan(c)) continue;
        // Positive when the cell lies below the target, negative when above; that decides which
        // range applies. A cell exactly at the limit is kept.
        const double d = target - c;
        if (d < 0 && upper && *upper < -d) continue;
        if (d > 0 && lower && d > *lower) continue;
        const double e = std::fabs(d);
        if (e > best) continue;
        // A strictly nearer row discards the earlier hits, while an equal one is added. With
        // target 5 and cells 7, 4, 6 the hits go from {0} to {1} to {1, 2}.
        if (e < best) {
            best = e;
            hits.clear();
        }
        hits.push_back(row);
    }
    return hits;
}

TEST(dm_aggregator_differential_test, matches_a_plain_pass_over_the_rows) {
    std::mt19937_64 random(20261216);
    for (int round = 0; round < 12; ++round) {
        // Between 1 and 1500 rows, so the table itself is never empty.
        const size_t n = 1 + random() % 1500;
        engine_column ints{"i", int_t, {}, {}, {}};
        engine_column reals{"r", double_t, {}, {}, {}};
        for (size_t r = 0; r < n; ++r) {
            // One draw serves both columns: 0 leaves out the integer and 1 the real, so no row
            // lacks both. Otherwise the integer is k % 23 - 7, from -7 to 15.
            const uint64_t k = random() % 50;
            ints.ints.push_back(k == 0 ? std::nullopt
                                       : std::optional<int64_t>(static_cast<int64_t>(k % 23) - 7));
            // NaN appears only in rounds 0, 3, 6 and 9. Other values are multiples of 1/8 from -10
            // to 39.875, which a double holds exactly and which repeat often enough to give ties.
            reals.reals.push_back(k == 1 ? missing_real
                                  : (k == 2 && round % 3 == 0)
                                      ? std::nan("")
                                      : static_cast<double>(random() % 400) / 8.0 - 10);
        }
        dm_engine_test_table t({ints, reals});
        std::unique_ptr<qel::dm::table::dm_table> plain = t.open();
        // Row lists: all rows, a sorted subset, a shuffled subset with repeats.
        std::vector<std::vector<size_t>> lists = {all_rows(n)};
        // Keeps about two rows in three and can end up empty for a very small table, which tests
        // the empty list as well.
        std::vector<size_t> subset;
        for (size_t r = 0; r < n; ++r) {
            if (random() % 3 != 0) subset.push_back(r);
        }
        lists.push_back(subset);
        std::vector<size_t> shuffled = subset;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // The bound grows with the list: starting from 100 rows, 11 are appended, not 10. A
        // repeated row has to be counted each time it appears.
        for (size_t j = 0; j < shuffled.size() / 10; ++j) shuffled.push_back(shuffled[j]);
        lists.push_back(shuffled);

        // The expected values do not depend on the number of threads, so each count must give the
        // same result.
        for (size_t threads : {1, 2, 4}) {
            thread_num_guard guard(threads);
            for (const std::vector<size_t>& rows : lists) {
                for (size_t col : {0, 1}) {
                    const plain_basic want = plain_min_max(*plain, col, rows);
                    dm_basic_aggregate_accumulator acc(col);
                    aggregate(t, rows, {&acc});
                    ASSERT_EQ(acc.count, want.count);
                    ASSERT_EQ(acc.has_min, want.min.has_value());
                    // min and max are set by the same values, so one check covers both.
                    if (want.min) {
                        ASSERT_EQ(acc.min, *want.min);
                        ASSERT_EQ(acc.max, *want.max);
                    }
                    // No comparison with NaN holds, so a sum that contains one cannot be checked
                    // this way.
                    if (!std::isnan(want.sum)) {
                        ASSERT_NEAR(acc.sum, want.sum, 1e-6);
                    }

                    // Given unsorted on purpose of the sort in both versions; the highest edge,
                    // 40, lies above the largest generated value, 39.875. A histogram can
                    // therefore fail here only through a NaN in the row list.
                    const std::vector<double> edges = {40.0, -3.0, 0.0,
                                                       2.5,  12.0, col == 0 ? 20.0 : 38.0};
                    const auto want_counts = plain_histogram(*plain, col, edges, rows);
                    dm_histogram_accumulator hist(edges, col);
                    bool failed = false;
                    try {
                        aggregate(t, rows, {&hist});
                    } catch (const dm_exception&) {
                        failed = true;
                    }
                    // Both sides must agree on failing before the counts are compared; after a
                    // failure there are none to compare.
                    ASSERT_EQ(failed, !want_counts.has_value()) << "round " << round;
                    if (!failed) {
                        ASSERT_EQ(hist.counts, *want_counts);
                    }
                }
                // The values the box plots take: present ones (NaN left out), in list order.
                std::vector<int64_t> want_ints;
                std::vector<double> want_reals;
                // Follows the list, not the table, so shuffled and repeated rows appear in the
                // expected values just as they were given.
                for (size_t row : rows) {
                    int64_t v = 0;
                    double x = 0;
                    if (plain->get_int(row, 0, v)) want_ints.push_back(v);
                    if (plain->get_double(row, 1, x) && !std::isnan(x)) want_reals.push_back(x);
                }
                dm_value_collector<int64_t> int_values(0);
                dm_value_collector<double> real_values(1);
                // Two accumulators of different value types share one pass, so neither may disturb
                // the other.
                aggregate(t, rows, {&int_values, &real_values});
                // The spans do not own the values, so the collectors must outlive them.
                const std::span<int64_t> got_ints = int_values.collected();
                const std::span<double> got_reals = real_values.collected();
                ASSERT_EQ(std::vector<int64_t>(got_ints.begin(), got_ints.end()), want_ints);
                ASSERT_EQ(std::vector<double>(got_reals.begin(), got_reals.end()), want_reals);

                // From -10 to 27.375 in steps of 1/8, the same grid as the cells, so exact matches
                // and equal distances on both sides occur.
                const double target = static_cast<double>(random() % 300) / 8.0 - 10;
                // 0.5 is four grid steps and the lower range of 0.25 is two, so cells can lie
                // exactly on a limit. Each range is present about half the time, independently of
                // the other.
                const std::optional<double> upper =
                    random() % 2 ? std::optional<double>(0.5) : std::nullopt;
                const std::optional<double> lower =
                    random() % 2 ? std::optional<double>(0.25) : std::nullopt;
                dm_hit_test test(
                    make_param({1, double_t, hit_test_linear, target, "", upper, lower}));
                aggregate(t, rows, {&test});
                // Compares the order and the repeats too: ties must come out in list order even
                // when several threads found them.
                ASSERT_EQ(test.hits, plain_hits(*plain, 1, target, upper, lower, rows));
            }
        }
    }
}

}  // namespace
