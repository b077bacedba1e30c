/*
 * Checks how row numbers are carried from a derived table back to its source, and from there to
 * positions in a proxy's row list. The first two tests call the plain vector helpers: a
 * first-position search and a mapping through an index array. The fixture tests combine those
 * steps over tables and proxies kept in a temporary database, with a loader that supplies row
 * lists and records which proxy was asked for.
 */
#include "qel/dm/processor/dm_row_translation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

namespace processor = qel::dm::processor;
using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;
using rows_t = std::vector<size_t>;

TEST(dm_row_translation, first_positions_match_a_linear_search) {
    struct row {
        rows_t values, list, expected;
    };
    const std::vector<row> rows = {
        {{}, {1, 2}, {}},
        {{5}, {}, {0}},
        {{7, 3, 7, 9}, {3, 7, 3, 7}, {1, 0, 1, 4}},  // first match; 9 absent -> length
        {{0, 1, 2}, {2, 1, 0}, {2, 1, 0}},
    };
    for (const auto& r : rows) {
        // Starts with a stale value, so a result appended to the old contents would not match,
        // even in the empty case.
        rows_t out{42};
        processor::find_first_positions(r.values, r.list, out);
        EXPECT_EQ(out, r.expected);
    }
    // A larger case against the plain search.
    rows_t values, list;
    // Neither multiplier shares a factor with its modulus, so both vectors hold distinct numbers;
    // repeats are left to the small cases. Values from 4500 up cannot be in the list: i = 5 gives
    // 39595 % 5000 = 4595, expected at the length, 4000.
    for (size_t i = 0; i < 3000; ++i) values.push_back((i * 7919) % 5000);
    for (size_t i = 0; i < 4000; ++i) list.push_back((i * 104729) % 4500);
    rows_t out;
    processor::find_first_positions(values, list, out);
    for (size_t i = 0; i < values.size(); ++i) {
        size_t expected = list.size();
        for (size_t j = 0; j < list.size(); ++j) {
            if (list[j] == values[i]) {
                expected = j;
                break;
            }
        }
        ASSERT_EQ(out[i], expected) << i;
    }
}

TEST(dm_row_translation, translate_rows_through_an_index) {
    rows_t out;
    processor::translate_rows({}, {3, 1}, out);
    EXPECT_EQ(out, (rows_t{3, 1}));
    processor::translate_rows({9, 8, 7}, {2, 0, 2}, out);
    EXPECT_EQ(out, (rows_t{7, 9, 7}));
    EXPECT_EQ(failure_of([&] {
                  // The index has entries 0 to 2, so 3 is the first row out of range.
                  processor::translate_rows({9, 8, 7}, {3}, out);
              }),
              "DM_RPC_ROW_INDEX_IS_INVALID row index=3");
    // In place, and a failure in place leaves the rows as they were.
    rows_t rows{2, 0};
    processor::translate_rows({9, 8, 7}, rows, rows);
    EXPECT_EQ(rows, (rows_t{7, 9}));
    processor::translate_rows({}, rows, rows);
    EXPECT_EQ(rows, (rows_t{7, 9}));
    EXPECT_EQ(failure_of([&] {
                  // Both 7 and 9 are out of range; the message names 7, the first one met.
                  processor::translate_rows({9, 8, 7}, rows, rows);
              }),
              "DM_RPC_ROW_INDEX_IS_INVALID row index=7");
    EXPECT_EQ(rows, (rows_t{7, 9}));
}

// P is a proxy on a registered table T of 5 rows; Q is a proxy on D, derived from P with the
// index array 4, 2, 0, and a child of P; C is a child of Q.
class dm_row_translation_store : public ::testing::Test {
  protected:
    void SetUp() override {
        dm_persistent_data_manager::initialize(dir.file("persistent_data.db"));
        const std::string t =
            dir.write("t.kcf", make_kcf_file({{"n", 2, {0, 1, 2, 3, 4}, {}, {}}}));
        const std::string d = dir.write("d.kcf", make_kcf_file({{"n", 2, {4, 2, 0}, {}, {}}}));
        dm_persistent_data_manager::store_table_data("T", t, 10, true);
        // Entry k is the row of T behind row k of D, so row 0 of D is row 4 of T.
        dm_persistent_data_manager::store_table_data_with_index("D", d, {4, 2, 0});
        // Each call fills in the id that the next takes as its parent, so the order p, q, c is
        // fixed.
        dm_persistent_data_manager::store_table_data_proxy("s", "c", "T", p);
        dm_persistent_data_manager::store_table_data_proxy("s", "c", "D", p, q);
        dm_persistent_data_manager::store_child_proxy("s", "c", q, c);
    }
    processor::dm_proxy_rows_loader loader() {
        return [this](const std::string& proxy, rows_t& rows) {
            asked.push_back(proxy);
            // at() throws for a proxy without a prepared list, so an unexpected request fails the
            // test.
            rows = full_rows.at(proxy);
        };
    }
    dm_test_temp_dir dir;
    std::string p, q, c;
    std::map<std::string, rows_t> full_rows;
    std::vector<std::string> asked;
};

TEST_F(dm_row_translation_store, translates_through_the_index_of_the_proxy_table) {
    rows_t out;
    processor::translate_to_source_rows(p, {1, 3}, out);
    EXPECT_EQ(out, (rows_t{1, 3}));  // registered table: unchanged
    processor::translate_to_source_rows(q, {0, 2}, out);
    EXPECT_EQ(out, (rows_t{4, 0}));
    processor::translate_to_source_rows(c, {1}, out);  // inherits Q's table
    EXPECT_EQ(out, (rows_t{2}));
    processor::get_source_rows(q, out);
    EXPECT_EQ(out, (rows_t{4, 2, 0}));
    processor::get_source_rows(p, out);
    EXPECT_EQ(out, (rows_t{0, 1, 2, 3, 4}));
}

TEST_F(dm_row_translation_store, positions_in_the_parent_and_own_row_lists) {
    rows_t out;
    processor::get_parent_row_indexes(p, {3, 1}, out, loader());
    EXPECT_EQ(out, (rows_t{3, 1}));  // no parent: unchanged
    EXPECT_TRUE(asked.empty());

    full_rows[p] = {3, 4, 0, 1};
    // The rows are turned into source rows 4, 2, 0 before the lookup; searching P's list for 0, 1,
    // 2 directly would give 2, 3, 4.
    processor::get_parent_row_indexes(q, {0, 1, 2}, out, loader());
    EXPECT_EQ(out, (rows_t{1, 4, 2}));  // 4 -> 1, 2 absent -> 4, 0 -> 2
    EXPECT_EQ(asked, (std::vector<std::string>{p}));

    full_rows[q] = {1, 2};                                   // source rows 2, 0
    // This time Q's own list is searched: source row 0 is at position 1, and 4 is absent, so it
    // gets the length, 2.
    processor::get_row_positions(q, {2, 0}, out, loader());  // source rows 0, 4
    EXPECT_EQ(out, (rows_t{1, 2}));
}

}  // namespace
