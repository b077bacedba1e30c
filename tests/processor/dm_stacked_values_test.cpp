// Stacked chart values: the split at the base value and the "cumulate", "stack" and
// "cumulate_stack" transformations, with and without normalising, on small exact tables.
#include "qel/dm/processor/dm_stacked_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using qel::dm::processor::split_at_base;
using qel::dm::processor::transform_stacked;
using table = std::vector<std::vector<double>>;

// One row of the test table: the input of the two steps and the two results they must leave. The
// outer index is the target column and the inner one the row.
struct stacked_case {
    const char* what;
    std::string method;
    double base;
    bool normalize;
    std::vector<std::vector<std::optional<double>>> source;  // per target column; nullopt: missing
    // Expected values after both steps. A cell that did not land on this side holds the base
    // before the transformation, so value -2 at base 0 gives 0 here and -2 below.
    table above;
    table below;
};

// The tolerance of 0.005 fits expectations rounded to two decimals, such as 16.67 for 100 / 6. The
// size checks guard the indexing; a fatal one leaves just this helper, and the caller goes on with
// the next side or case.
void expect_near(const table& actual, const table& expected, const char* what, const char* side) {
    ASSERT_EQ(actual.size(), expected.size()) << what << " " << side;
    for (size_t c = 0; c < actual.size(); ++c) {
        ASSERT_EQ(actual[c].size(), expected[c].size()) << what << " " << side;
        for (size_t r = 0; r < actual[c].size(); ++r) {
            EXPECT_NEAR(actual[c][r], expected[c][r], 0.005)
                << what << " " << side << " column " << c << " row " << r;
        }
    }
}

TEST(dm_stacked_values_test, splits_and_transforms_as_the_tables_show) {
    // Cumulating starts from the base. With base 5 and cells 0, 0, the split gives 5, 5 above and
    // 0, 0 below; the running sums are 10, 15 and 5, 5. When normalising the stack of 4 and -2,
    // the columns reach 4, 4 above and 0, -2 below. The total extent is 4 + 2 = 6, so both sides
    // are multiplied by 100 / 6, giving 66.67 above and -33.33 below.
    const std::vector<stacked_case> cases = {
        {"base 0: 3, -2, missing",
         "",
         0,
         false,
         {{3, -2, std::nullopt}},
         {{3, 0, 0}},
         {{0, -2, 0}}},
        {"base 10, value 10: both 10", "", 10, false, {{10}}, {{10}}, {{10}}},
        {"cumulate from base 0", "cumulate", 0, false, {{1, 2, 3}}, {{1, 3, 6}}, {{0, 0, 0}}},
        {"cumulate normalised: below stays 0 (its last cell is 0)",
         "cumulate",
         0,
         true,
         {{1, 2, 3}},
         {{16.67, 50, 100}},
         {{0, 0, 0}}},
        {"cumulate from base 5 on 0, 0", "cumulate", 5, false, {{0, 0}}, {{10, 15}}, {{5, 5}}},
        {"cumulate from base 5 normalised: a last cell equal to the base gives 0",
         "cumulate",
         5,
         true,
         {{0, 0}},
         {{66.67, 100}},
         {{0, 0}}},
        {"stack two columns",
         "stack",
         0,
         false,
         {{1, 2}, {3, 4}},
         {{1, 2}, {4, 6}},
         {{0, 0}, {0, 0}}},
        {"stack normalised per row",
         "stack",
         0,
         true,
         {{1, 2}, {3, 4}},
         {{25, 33.33}, {100, 100}},
         {{0, 0}, {0, 0}}},
        {"stack normalised: above and below scaled by the same factor",
         "stack",
         0,
         true,
         {{4}, {-2}},
         {{66.67}, {66.67}},
         {{0}, {-33.33}}},
        {"a row whose last cells are 0 stays", "stack", 0, true, {{0}}, {{0}}, {{0}}},
        {"cumulate_stack",
         "cumulate_stack",
         0,
         false,
         {{1, 2}, {3, 4}},
         {{1, 3}, {4, 10}},
         {{0, 0}, {0, 0}}},
        {"cumulate_stack normalised by the last cell of the last row",
         "cumulate_stack",
         0,
         true,
         {{1, 2}, {3, 4}},
         {{10, 30}, {40, 100}},
         {{0, 0}, {0, 0}}},
        {"cumulate_stack normalised without rows",
         "cumulate_stack",
         0,
         true,
         {{}, {}},
         {{}, {}},
         {{}, {}}},
        {"no target columns", "stack", 0, true, {}, {}, {}},
        {"a method in other case changes nothing",
         "Stack",
         0,
         false,
         {{1, 2}, {3, 4}},
         {{1, 2}, {3, 4}},
         {{0, 0}, {0, 0}}},
    };
    for (const stacked_case& c : cases) {
        table above(c.source.size());
        table below(c.source.size());
        for (size_t t = 0; t < c.source.size(); ++t) {
            // Both sides get the row count of their source column before the split, which writes
            // into existing cells by reference.
            above[t].resize(c.source[t].size());
            below[t].resize(c.source[t].size());
            for (size_t r = 0; r < c.source[t].size(); ++r) {
                // A missing cell is marked by the flag; the 0 passed for it is just a filler.
                split_at_base(c.source[t][r].value_or(0), c.source[t][r].has_value(), c.base,
                              above[t][r], below[t][r]);
            }
        }
        // The transformation works in place on the split tables, so the split must be finished for
        // all columns first: stacking adds across columns.
        transform_stacked(c.method, c.base, c.normalize, above, below);
        expect_near(above, c.above, c.what, "above");
        expect_near(below, c.below, c.what, "below");
    }
}

TEST(dm_stacked_values_test, nan_goes_below) {
    double above = 0;
    double below = 0;
    // NaN fails every ordered comparison, so it is not taken as lying above the base. The upper
    // side receives the base, 1, and the NaN itself goes to the lower side.
    split_at_base(std::nan(""), true, 1, above, below);
    EXPECT_EQ(above, 1);
    EXPECT_TRUE(std::isnan(below));
}

}  // namespace
