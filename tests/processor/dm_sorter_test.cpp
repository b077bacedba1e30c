// Sort keys and the sorter: the comparison rules per column type, the rank tables, missing values
// last in both directions, the reversal of tied rows, chunking by thread count, failures.
#include "qel/dm/processor/sorter/dm_sorter.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/util/dm_exception.h"
#include "support/dm_log_capture.h"

namespace {

using namespace qel::dm::processor;
using namespace qel::dm::processor::sorter;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::missing_real;
using qel::dm::util::dm_exception;
using rows_t = std::vector<size_t>;

const double nan = std::numeric_limits<double>::quiet_NaN();

rows_t sorted(const dm_engine_test_table& t, dm_sort_condition_list keys, rows_t rows,
              size_t threads = 1) {
    set_parallel_max_num(threads);
    dm_sorter(t.opener()).sort(keys, rows);
    set_parallel_max_num(1);
    return rows;
}

template <class K>
dm_sort_condition_list key(size_t column) {
    dm_sort_condition_list l;
    l.push_back(std::make_unique<K>(column));
    return l;
}

TEST(dm_sort_keys, compare_rules_per_column_type) {
    dm_engine_test_table t({
        {"i", int_t, {3, std::nullopt, 1, 3}, {}, {}},
        {"d", double_t, {}, {1.5, missing_real, nan, -0.0}, {}},
        {"c", category_t, {}, {}, {"b", "a", "c", "b"}},
    });
    auto table = t.open();
    dm_asc ai(0), ad(1), ac(2);
    dm_dsc di(0), dd(1), dc(2);
    // int: present before missing in both directions; equal values tie.
    EXPECT_EQ(ai.compare(*table, 0, 1), 1);
    EXPECT_EQ(ai.compare(*table, 1, 0), -1);
    EXPECT_EQ(di.compare(*table, 0, 1), 1);
    EXPECT_EQ(ai.compare(*table, 2, 0), 1);
    EXPECT_EQ(di.compare(*table, 2, 0), -1);
    EXPECT_EQ(ai.compare(*table, 0, 3), 0);
    EXPECT_EQ(ai.compare(*table, 1, 1), 0);
    // real: NaN on either side gives -1, -0 equals +0 only when compared with itself.
    EXPECT_EQ(ad.compare(*table, 0, 2), -1);
    EXPECT_EQ(ad.compare(*table, 2, 0), -1);
    EXPECT_EQ(dd.compare(*table, 0, 2), -1);
    EXPECT_EQ(ad.compare(*table, 2, 1), 1);  // NaN is a value, before missing
    EXPECT_EQ(ad.compare(*table, 3, 0), 1);
    EXPECT_EQ(dd.compare(*table, 3, 0), -1);
    EXPECT_EQ(ad.compare(*table, 2, 2), -1);
    // category by rank of text.
    EXPECT_EQ(ac.compare(*table, 1, 0), 1);
    EXPECT_EQ(dc.compare(*table, 1, 0), -1);
    EXPECT_EQ(ac.compare(*table, 0, 3), 0);
    EXPECT_EQ(ai.get_column_type(), int_t);
}

TEST(dm_sort_keys, rank_tables_order_texts_bytewise) {
    dm_engine_test_table t({{"c", category_t, {}, {}, {"b", "a", "c", "ab", "~", "B"}}});
    auto table = t.open();
    dm_asc asc(0);
    dm_dsc dsc(0);
    const auto& up = asc.rank_table(*table);
    const auto& down = dsc.rank_table(*table);
    // ids in order of first appearance: b 0, a 1, c 2, ab 3, ~ 4, B 5
    EXPECT_EQ(up.at(5), 0u);
    EXPECT_EQ(up.at(1), 1u);
    EXPECT_EQ(up.at(3), 2u);
    EXPECT_EQ(up.at(0), 3u);
    EXPECT_EQ(up.at(2), 4u);
    EXPECT_EQ(up.at(4), 5u);
    for (int id = 0; id < 6; ++id) EXPECT_EQ(down.at(id), 5u - up.at(id));
}

TEST(dm_sorter, missing_values_last_in_both_directions) {
    dm_engine_test_table t({{"i", int_t, {3, std::nullopt, 1}, {}, {}}});
    EXPECT_EQ(sorted(t, key<dm_asc>(0), {0, 1, 2}), (rows_t{2, 0, 1}));
    EXPECT_EQ(sorted(t, key<dm_dsc>(0), {0, 1, 2}), (rows_t{0, 2, 1}));
}

TEST(dm_sorter, tied_rows_come_out_reversed) {
    dm_engine_test_table t({{"i", int_t, {7, 7, 7, 7}, {}, {}}});
    for (size_t threads : {1, 2, 3, 6}) {
        EXPECT_EQ(sorted(t, key<dm_asc>(0), {0, 1, 2, 3}, threads), (rows_t{3, 2, 1, 0}));
        EXPECT_EQ(sorted(t, {}, {2, 0, 3, 1}, threads), (rows_t{1, 3, 0, 2}));
    }
}

TEST(dm_sorter, second_key_orders_rows_equal_on_the_first) {
    dm_engine_test_table t({
        {"i", int_t, {1, 2, 1, 2, 1}, {}, {}},
        {"d", double_t, {}, {0.5, 0.25, -1, 9, 0.5}, {}},
    });
    dm_sort_condition_list keys = key<dm_asc>(0);
    keys.push_back(std::make_unique<dm_dsc>(1));
    EXPECT_EQ(sorted(t, std::move(keys), {0, 1, 2, 3, 4}), (rows_t{4, 0, 2, 3, 1}));
}

TEST(dm_sorter, category_rows_by_text) {
    dm_engine_test_table t({{"c", category_t, {}, {}, {"b", "a", "c"}}});
    EXPECT_EQ(sorted(t, key<dm_asc>(0), {0, 1, 2}), (rows_t{1, 0, 2}));
    EXPECT_EQ(sorted(t, key<dm_dsc>(0), {0, 1, 2}), (rows_t{2, 0, 1}));
}

TEST(dm_sorter, nan_order_follows_the_chunks_of_the_thread_count) {
    // With a NaN the comparison is not an order; the result is that of the chunked merge for
    // the given number of threads (checked in full by the differential test).
    // 2, NaN, 1, 3: [0,1] merges to [1,0] (NaN against 2 takes the second run), [2,3] stays,
    // and NaN against 1 and 3 takes the second run again.
    dm_engine_test_table t({{"d", double_t, {}, {2, nan, 1, 3}, {}}});
    for (size_t threads : {1, 2, 6}) {
        EXPECT_EQ(sorted(t, key<dm_asc>(0), {0, 1, 2, 3}, threads), (rows_t{2, 3, 1, 0}));
    }
}

TEST(dm_sorter, one_row_and_no_rows_are_returned_unchanged) {
    dm_engine_test_table t({{"i", int_t, {1}, {}, {}}});
    EXPECT_EQ(sorted(t, key<dm_asc>(0), {0}), (rows_t{0}));
    EXPECT_EQ(sorted(t, key<dm_asc>(0), {}), (rows_t{}));
    // A key that cannot compare fails only when a comparison happens.
    EXPECT_EQ(sorted(t, key<dm_asc>(5), {0}), (rows_t{0}));
}

TEST(dm_sorter, unsupported_key_fails_when_a_comparison_reaches_it) {
    dm_engine_test_table t(
        {{"i", int_t, {1, 2, 2}, {}, {}}, {"c", category_t, {}, {}, {"a", "b", "c"}}});
    auto make = [] {
        dm_sort_condition_list keys = key<dm_asc>(0);
        auto bad = std::make_unique<dm_asc>(1);
        bad->set_column_type(30);  // a string_t key: no table kind sorts it
        keys.push_back(std::move(bad));
        return keys;
    };
    // Rows 1 and 2 tie on the first key: the second one is reached.
    qel::dm::test::dm_log_capture log;
    try {
        sorted(t, make(), {0, 1, 2});
        ADD_FAILURE() << "no failure";
    } catch (const dm_exception& e) {
        EXPECT_EQ(e.last_code(), "DM_RPC_FILTER_FAILED_EXECUTION");
        EXPECT_EQ(e.messages().back(), "unsupported column type=1");
    }
    EXPECT_TRUE(log.has("error", "unsupported col type: 1")) << log.text();
    // No tie on the first key: never reached.
    EXPECT_EQ(sorted(t, make(), {0, 2}), (rows_t{0, 2}));
}

}  // namespace
