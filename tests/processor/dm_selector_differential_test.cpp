// The selector against a plain implementation of its procedure written here: the row list split
// into blocks per thread, each position's row tested against the conditions in list order through
// the per-cell getters (first match wins; a group needs every child; dm_row_index by linear
// search), the first failure stops. Random small column files with missing values, NaN, -0.0 and
// two dictionaries; random row lists (subsets, shuffled, repeated rows, long ones); random
// condition lists (value sets of every kind on every column, ranges, groups, row indexes, a column
// that does not exist); 1, 2, 3 and 6 threads. Both sides must fail with the same failure, or give
// the same rows; the selection over every row of the table without a list is compared with the
// plain procedure over the list 0..n-1, and the selection over a list kept as a bitmap with the
// plain procedure over that list ascending. dm_row_index's translation is compared with a literal
// first-position search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "processor/dm_engine_outcome.h"
#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_row_bitmap.h"
#include "qel/dm/processor/selector/dm_selector.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using namespace qel::dm::processor;
using namespace qel::dm::processor::selector;
using qel::dm::table::category_t;
using qel::dm::table::dm_table;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::engine_column;
using qel::dm::test::missing_real;
using qel::dm::util::dm_exception;
using rows_t = std::vector<size_t>;

using outcome = qel::dm::test::engine_outcome;

template <class F>
outcome run(F&& f) {
    return qel::dm::test::run_engine(std::forward<F>(f));
}

// ---- the plain selector -----------------------------------------------------------------------

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
    for (const T& x : list) {
        if (x == v) return true;
    }
    return false;
}

bool plain_match(const dm_selector_condition& c, dm_table& t, size_t row) {
    switch (c.type_id()) {
        case 100:
            for (const auto& child : static_cast<const dm_column_selectors&>(c).get_conditions()) {
                if (!plain_match(*child, t, row)) return false;
            }
            return true;
        case 121:
            return contains(static_cast<const dm_row_index&>(c).get_rows(), row);
        case 111: {
            const auto& in = static_cast<const dm_column_value_in&>(c);
            const size_t col = c.get_column_index();
            const int type = t.get_column_type(col);
            if (type == int_t) {
                int64_t v = 0;
                return t.get_int(row, col, v) && contains(in.get_ivals(), v);
            }
            if (type == double_t) {
                double v = 0;
                return t.get_double(row, col, v) && contains(in.get_dvals(), v);
            }
            if (type == category_t) {
                std::string s;
                return t.get_category_value(row, col, s) && contains(in.get_svals(), s);
            }
            return false;
        }
        case 110: {
            const auto& range = static_cast<const dm_column_value_range&>(c);
            const size_t col = c.get_column_index();
            const int type = t.get_column_type(col);
            double v = 0;
            if (type == int_t) {
                int64_t i = 0;
                if (!t.get_int(row, col, i)) return false;
                v = static_cast<double>(i);
            } else if (type == double_t) {
                if (!t.get_double(row, col, v)) return false;
            } else {
                return false;
            }
            if (range.has_upper_bound() && v > range.get_upper_bound()) return false;
            if (range.has_lower_bound() && v < range.get_lower_bound()) return false;
            return true;
        }
    }
    ADD_FAILURE() << "unknown type " << c.type_id();
    return false;
}

// Blocks of positions per thread in thread order; a thread that meets a failure stops, and every
// later block is skipped (the threads run one after another here).
outcome plain_select(const dm_engine_test_table& table,
                     const std::vector<dm_selector_condition*>& conditions, const rows_t& list,
                     size_t threads) {
    return run([&](rows_t& rows) {
        if (conditions.empty()) return;
        const size_t m = list.size();
        for (size_t k = 0; k < threads; ++k) {
            auto t = table.open();
            const size_t first = m / threads * k + std::min(k, m % threads);
            const size_t last = first + m / threads + (k < m % threads ? 1 : 0);
            for (size_t i = first; i < last; ++i) {
                for (const dm_selector_condition* c : conditions) {
                    if (plain_match(*c, *t, list[i])) {
                        rows.push_back(list[i]);
                        break;
                    }
                }
            }
        }
    });
}

// The literal translation: the first position of each stored row in the list, dropped when absent.
rows_t plain_translate(const rows_t& stored, const rows_t& list) {
    rows_t out;
    for (size_t r : stored) {
        for (size_t k = 0; k < list.size(); ++k) {
            if (list[k] == r) {
                out.push_back(k);
                break;
            }
        }
    }
    return out;
}

// ---- random tables, row lists and conditions --------------------------------------------------

const char* const texts_a[] = {"a", "b", "ab", "ba", "", "abc"};
const char* const texts_b[] = {"x", "xy", "yx", "y"};
const char* const value_texts[] = {"a", "b", "ab", "", "x", "y", "zz"};
constexpr size_t column_num = 4;  // i, d, c, c2
constexpr size_t bad_column = 6;

std::unique_ptr<dm_engine_test_table> random_table(std::mt19937& rng, size_t n) {
    engine_column i{"i", int_t, {}, {}, {}}, d{"d", double_t, {}, {}, {}},
        c{"c", category_t, {}, {}, {}}, c2{"c2", category_t, {}, {}, {}};
    const double reals[] = {-1.5, 0.0, -0.0, 2.0, 2.5, 1e300, -7.0};
    for (size_t r = 0; r < n; ++r) {
        if (rng() % 6 == 0) {
            i.ints.push_back(std::nullopt);
        } else {
            i.ints.push_back(static_cast<int64_t>(rng() % 9) - 4);
        }
        const int y = static_cast<int>(rng() % 16);
        if (y == 0) {
            d.reals.push_back(missing_real);
        } else if (y == 1) {
            d.reals.push_back(-missing_real);
        } else if (y == 2) {
            d.reals.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            d.reals.push_back(reals[rng() % 7]);
        }
        c.texts.push_back(texts_a[rng() % 6]);
        c2.texts.push_back(texts_b[rng() % 4]);
    }
    return std::make_unique<dm_engine_test_table>(std::vector<engine_column>{i, d, c, c2});
}

// A row list: a random subset, sorted or shuffled, sometimes with a repeated row.
rows_t random_list(std::mt19937& rng, size_t n) {
    rows_t list;
    for (size_t r = 0; r < n; ++r) {
        if (rng() % 4 != 0) list.push_back(r);
    }
    if (rng() % 2 == 0) std::shuffle(list.begin(), list.end(), rng);
    if (!list.empty() && rng() % 5 == 0) list.push_back(list[rng() % list.size()]);
    return list;
}

size_t random_column(std::mt19937& rng) {
    return rng() % 30 == 0 ? bad_column : rng() % column_num;
}

std::unique_ptr<dm_selector_condition> random_condition(std::mt19937& rng, size_t n, int depth) {
    const int kind = static_cast<int>(rng() % (depth < 2 ? 6 : 5));
    const size_t col = random_column(rng);
    switch (kind) {
        case 0:
        case 1: {
            // A value set of a random kind (not always the column's).
            const size_t count = rng() % 12;  // beyond 4 and 8: the bitmap and sorted forms
            switch (rng() % 3) {
                case 0: {
                    std::vector<int64_t> v;
                    for (size_t k = 0; k < count; ++k)
                        v.push_back(static_cast<int64_t>(rng() % 13) - 6);
                    if (rng() % 6 == 0) v.push_back(std::numeric_limits<int64_t>::min());
                    // What a missing cell holds: never selected.
                    if (rng() % 4 == 0) v.push_back(std::numeric_limits<int32_t>::min());
                    if (rng() % 6 == 0) v.push_back(std::numeric_limits<int64_t>::max());
                    return std::make_unique<dm_column_value_in>(col, std::move(v));
                }
                case 1: {
                    const double reals[] = {
                        -1.5,        0.0, -0.0,
                        2.0,         2.5, 1e300,
                        -4.0,        3.0, std::numeric_limits<double>::quiet_NaN(),
                        missing_real};
                    std::vector<double> v;
                    for (size_t k = 0; k < count; ++k) v.push_back(reals[rng() % 10]);
                    return std::make_unique<dm_column_value_in>(col, std::move(v));
                }
                default: {
                    std::vector<std::string> v;
                    for (size_t k = 0; k < count % 4; ++k) v.push_back(value_texts[rng() % 7]);
                    return std::make_unique<dm_column_value_in>(col, std::move(v));
                }
            }
        }
        case 2:
        case 3: {
            auto range = std::make_unique<dm_column_value_range>(col);
            // Bounds at and beyond the ends of the 32-bit integers too (the cell that marks a
            // missing integer holds the lowest of them).
            const double bounds[] = {-4.0,
                                     -1.5,
                                     0.0,
                                     1.0,
                                     2.5,
                                     3.0,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     missing_real,
                                     -2147483648.0,
                                     2147483647.0,
                                     -4e9,
                                     4e9};
            if (rng() % 3 != 0) range->set_lower_bound(bounds[rng() % std::size(bounds)]);
            if (rng() % 3 != 0) range->set_upper_bound(bounds[rng() % std::size(bounds)]);
            return range;
        }
        case 4: {
            rows_t rows;
            const size_t count = rng() % 8;
            for (size_t k = 0; k < count; ++k) rows.push_back(rng() % (n + 3));
            return std::make_unique<dm_row_index>(std::move(rows));
        }
        default: {
            dm_selector_condition_list children;
            const size_t count = rng() % 4;
            for (size_t k = 0; k < count; ++k)
                children.push_back(random_condition(rng, n, depth + 1));
            return std::make_unique<dm_column_selectors>(std::move(children));
        }
    }
}

// An outcome with its rows replaced by as many zeros (what a count is compared with).
outcome as_count(outcome o) {
    o.rows.assign(o.rows.size(), 0);
    return o;
}

class dm_selector_differential : public ::testing::Test {
  protected:
    void TearDown() override { set_parallel_max_num(1); }

    // Compares the engine with the plain procedure on `lists` random condition lists.
    void compare(const dm_engine_test_table& table, size_t n, std::mt19937& rng, int lists,
                 const std::vector<size_t>& thread_counts,
                 rows_t (*make_list)(std::mt19937&, size_t) = random_list) {
        for (int list_no = 0; list_no < lists; ++list_no) {
            const rows_t list = make_list(rng, n);
            dm_selector_condition_list conditions;
            const size_t count = rng() % 4;
            for (size_t k = 0; k < count; ++k) conditions.push_back(random_condition(rng, n, 0));
            // Sometimes the row indexes are translated first, as the row lists do.
            if (rng() % 2 == 0) {
                for (auto& c : conditions) c->translate_rows(list);
            }
            std::vector<dm_selector_condition*> raw;
            for (auto& c : conditions) raw.push_back(c.get());
            rows_t every_row(n);
            for (size_t r = 0; r < n; ++r) every_row[r] = r;
            for (size_t threads : thread_counts) {
                set_parallel_max_num(threads);
                const outcome expected = plain_select(table, raw, list, threads);
                const outcome actual =
                    run([&](rows_t& rows) { dm_selector(table.opener()).select(raw, list, rows); });
                ASSERT_EQ(actual, expected) << "list " << list_no << " threads " << threads;
                // Over every row without a list: as through the list 0, 1, ..., n-1.
                const outcome over_all = run(
                    [&](rows_t& rows) { dm_selector(table.opener()).select_all_rows(raw, rows); });
                const outcome expected_all = plain_select(table, raw, every_row, threads);
                ASSERT_EQ(over_all, expected_all)
                    << "every row, list " << list_no << " threads " << threads;
                // The counts without the lists: the lengths, or the same failures.
                const outcome counted = run([&](rows_t& rows) {
                    rows.assign(dm_selector(table.opener()).count(raw, list), 0);
                });
                ASSERT_EQ(counted, as_count(expected)) << "count, list " << list_no;
                const outcome counted_all = run([&](rows_t& rows) {
                    rows.assign(dm_selector(table.opener()).count_all_rows(raw), 0);
                });
                ASSERT_EQ(counted_all, as_count(expected_all)) << "count every row, " << list_no;
                // The list's rows ascending and once each, kept as a bitmap: as through that list.
                rows_t ascending = list;
                std::sort(ascending.begin(), ascending.end());
                ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
                dm_row_bitmap bitmap(n);
                for (size_t r : ascending) bitmap.set(r);
                bitmap.finish();
                const outcome expected_bits = plain_select(table, raw, ascending, threads);
                const outcome over_bits = run(
                    [&](rows_t& rows) { dm_selector(table.opener()).select(raw, bitmap, rows); });
                ASSERT_EQ(over_bits, expected_bits) << "bitmap, list " << list_no;
                const outcome counted_bits = run([&](rows_t& rows) {
                    rows.assign(dm_selector(table.opener()).count(raw, bitmap), 0);
                });
                ASSERT_EQ(counted_bits, as_count(expected_bits)) << "count bitmap, " << list_no;
                ++compared_;
                failures_ += expected.failed ? 1 : 0;
                selected_ += expected.failed ? 0 : expected.rows.size();
            }
        }
    }

    size_t compared_ = 0, failures_ = 0, selected_ = 0;
};

TEST_F(dm_selector_differential, selector_matches_the_plain_procedure) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 100; ++round) {
        const size_t n = rng() % 41;
        auto table = random_table(rng, n);
        SCOPED_TRACE("round " + std::to_string(round));
        compare(*table, n, rng, 6, {1, 2, 3, 6});
        if (HasFatalFailure()) return;
    }
    // The random lists exercise both outcomes, and select something.
    EXPECT_GT(failures_, 0u);
    EXPECT_LT(failures_, compared_ / 4);
    EXPECT_GT(selected_, compared_);
}

TEST_F(dm_selector_differential, selector_on_many_runs_of_a_larger_table) {
    // Lists spanning several runs of rows per thread, shuffled as after a sort.
    std::mt19937 rng(77);
    const size_t n = 3000;
    auto table = random_table(rng, n);
    compare(*table, n, rng, 12, {1, 2});
}

// A list of one row in eight of the view or more, in any order (as after a sort), sometimes with
// repeated rows.
rows_t long_list(std::mt19937& rng, size_t n) {
    rows_t list;
    const unsigned keep = 1 + rng() % 8;  // of 8
    for (size_t r = 0; r < n; ++r) {
        if (rng() % 8 < keep) list.push_back(r);
    }
    std::shuffle(list.begin(), list.end(), rng);
    if (!list.empty() && rng() % 3 == 0) {
        for (int k = 0; k < 20; ++k) list.push_back(list[rng() % list.size()]);
        std::shuffle(list.begin(), list.end(), rng);
    }
    return list;
}

TEST_F(dm_selector_differential, long_lists_in_any_order) {
    // Decided over the table's rows rather than in the list's order: the same rows in the list's
    // order, and the failure of the lowest failing position.
    std::mt19937 rng(20270104);
    for (size_t n : {600, 2500, 5000}) {
        auto table = random_table(rng, n);
        SCOPED_TRACE("rows " + std::to_string(n));
        compare(*table, n, rng, 30, {1, 2, 3, 6}, long_list);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(failures_, 0u);
    EXPECT_GT(selected_, compared_);
}

TEST_F(dm_selector_differential, row_translation_is_the_first_position_in_the_list) {
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        const size_t n = rng() % 30;
        rows_t list = random_list(rng, n);
        if (!list.empty() && rng() % 2 == 0) list.push_back(list.front());  // a repeat
        rows_t stored;
        const size_t count = rng() % 10;
        for (size_t k = 0; k < count; ++k) stored.push_back(rng() % (n + 4));
        dm_row_index index(stored);
        EXPECT_TRUE(index.needs_translation());
        index.translate_rows(list);
        EXPECT_FALSE(index.needs_translation());
        ASSERT_EQ(index.get_rows(), plain_translate(stored, list)) << "round " << round;
        // A table without an index array translates through 0..n-1 without making the list.
        rows_t identity(n);
        for (size_t r = 0; r < n; ++r) identity[r] = r;
        dm_row_index direct(stored);
        direct.translate_rows_identity(n);
        EXPECT_FALSE(direct.needs_translation());
        ASSERT_EQ(direct.get_rows(), plain_translate(stored, identity)) << "round " << round;
    }
}

}  // namespace
