/*
 * Opens registered tables by id and checks that header, cell, dictionary and bulk reads return
 * what the KCF file behind the id holds. The fixture writes a three-row file and registers it as
 * t1 in a new database, and each test then builds its own dm_ref_table from an id. Refused ids,
 * names and column indexes are compared by their full failure text, while a missing cell shows up
 * as a false return.
 */
#include "qel/dm/processor/dm_ref_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

namespace table = qel::dm::table;
using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::processor::dm_ref_table;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;

// Marks a missing cell in an integer column; in the real column of the fixture an infinity plays
// that part.
constexpr int32_t missing_int = std::numeric_limits<int32_t>::min();

class dm_ref_table_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manager is used through static calls, so it has to point at this test's database
        // before anything is registered.
        dm_persistent_data_manager::initialize(dir.file("persistent_data.db"));
        // Rows read (1, two, 0.5), (missing, zero, 1.5), (3, one, missing). Two columns share the
        // name x, which the name lookup checks depend on.
        file = dir.write("t.kcf",
                         make_kcf_file({
                             {"x", 2, {1, missing_int, 3}, {}, {}},
                             {"c", 1, {2, 0, 1}, {}, {"zero", "one", "two"}},
                             {"x", 3, {}, {0.5, 1.5, -std::numeric_limits<double>::infinity()}, {}},
                         }));
        dm_persistent_data_manager::store_table_data("t1", file, 10, true);
    }
    dm_test_temp_dir dir;
    // Kept beyond SetUp because the list file test names this path in its dictionary.
    std::string file;
};

TEST_F(dm_ref_table_test, opens_a_registered_table_and_caches_its_header) {
    dm_ref_table t("t1");
    EXPECT_EQ(t.get_datasource_type(), 10);
    EXPECT_EQ(t.get_row_num(), 3u);
    EXPECT_EQ(t.get_column_num(), 3u);
    EXPECT_EQ(t.get_column_type(1), table::category_t);
    EXPECT_TRUE(t.has_column_names());
    EXPECT_FALSE(t.has_aux_names());
    std::string s;
    EXPECT_FALSE(t.get_aux_name(0, s));
    EXPECT_TRUE(t.get_column_name(2, s));
    EXPECT_EQ(s, "x");
    // The name map keeps the later of two equal names; the file answers the first.
    EXPECT_EQ(t.get_column_index("x"), 2u);
    EXPECT_EQ(t.get_datasource().get_column_index("x"), 0u);
    EXPECT_EQ(failure_of([&] { t.get_column_index("zz"); }),
              "DM_RPC_COLUMN_NAME_IS_INVALID column name=zz");
    // Valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(failure_of([&] { t.get_column_type(3); }),
              "DM_RPC_COLUMN_INDEX_IS_INVALID column index=3");
}

TEST_F(dm_ref_table_test, reads_cells_through_its_columns) {
    dm_ref_table t("t1");
    int64_t v = 0;
    EXPECT_TRUE(t.get_int(0, 0, v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(t.get_int(1, 0, v));
    double d = 0;
    EXPECT_TRUE(t.get_double(1, 2, d));
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(t.get_double(2, 2, d));
    std::string s;
    // Cell getters take the row first, then the column: row 0 of c holds id 2, which the
    // dictionary turns into "two".
    EXPECT_TRUE(t.get_category_value(0, 1, s));
    EXPECT_EQ(s, "two");
    int id = 0;
    EXPECT_TRUE(t.get_category_id(2, 1, id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(t.get_category_num(0), 0u);  // not a category column: no failure
    EXPECT_EQ(failure_of([&] { t.get_double(0, 0, d); }), "DM_RPC_COLUMN_TYPE_IS_INVALID 10");
    bool b = false;
    // Unlike get_double above, these getters answer false on a column of another type instead of
    // failing.
    EXPECT_FALSE(t.get_string(0, 1, s));
    EXPECT_FALSE(t.get_bool(0, 0, b));
    EXPECT_FALSE(t.get_timestamp(0, 0, v));
    EXPECT_FALSE(t.get_binary_uri_value(0, 0, s));
}

TEST_F(dm_ref_table_test, dictionary_is_available_before_any_other_access) {
    dm_ref_table t("t1");
    const char* expected[] = {"zero", "one", "two"};
    std::string s;
    for (int id = 0; id < 3; ++id) {
        EXPECT_TRUE(t.get_category_id_value(1, id, s));
        EXPECT_EQ(s, expected[id]);
    }
    // Ids outside 0 to 2 give false on either side, not a failure.
    EXPECT_FALSE(t.get_category_id_value(1, 3, s));
    EXPECT_FALSE(t.get_category_id_value(1, -1, s));
    EXPECT_EQ(t.get_category_num(1), 3u);
}

TEST_F(dm_ref_table_test, bulk_runs_forward_to_the_file) {
    dm_ref_table t("t1");
    std::vector<int32_t> ints(3);
    std::vector<uint8_t> has(3);
    // Bulk reads take the column first, then the start row and the count. The result is the number
    // of missing cells, and a missing cell keeps its marker in the output while its flag is 0.
    EXPECT_EQ(t.read_int32_run(0, 0, 3, ints.data(), has.data()), 1u);
    EXPECT_EQ(ints, (std::vector<int32_t>{1, missing_int, 3}));
    EXPECT_EQ(has, (std::vector<uint8_t>{1, 0, 1}));
    std::vector<double> reals(2);
    // Rows 1 and 2 hold 1.5 and an infinity, hence one missing; the flag array may be null.
    EXPECT_EQ(t.read_double_run(2, 1, 2, reals.data(), nullptr), 1u);
    EXPECT_EQ(reals[0], 1.5);
    std::vector<int32_t> ids(3);
    t.read_category_id_run(1, 0, 3, ids.data());
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 0, 1}));
}

TEST_F(dm_ref_table_test, unknown_and_unregistered_ids_are_refused) {
    EXPECT_EQ(failure_of([] { dm_ref_table t("nope"); }),
              "DM_RPC_TABLE_ID_IS_INVALID table_id=nope");
    // A deleted id is refused with the same message as one never registered.
    dm_persistent_data_manager::delete_table_data("t1");
    EXPECT_EQ(failure_of([] { dm_ref_table t("t1"); }), "DM_RPC_TABLE_ID_IS_INVALID table_id=t1");
}

// The stored datasource type is not consulted: the content decides.
TEST_F(dm_ref_table_test, opens_list_files_whatever_type_was_stored) {
    // Both cells hold id 0, so the list names the same three-row file twice and the table has 6
    // rows.
    const std::string list = dir.write("list.kcf", make_kcf_file({
                                                       {"kcfFiles", 1, {0, 0}, {}, {file}},
                                                   }));
    dm_persistent_data_manager::store_table_data("t2", "file://" + list, 10, true);
    dm_ref_table t("t2");
    EXPECT_EQ(t.get_datasource_type(), 11);
    EXPECT_EQ(t.get_row_num(), 6u);
    // Equal strings of the two copies are not merged: 3 + 3 entries.
    EXPECT_EQ(t.get_category_num(1), 6u);
    std::string s;
    EXPECT_TRUE(t.get_category_value(4, 1, s));  // row 1 of the second copy: local id 0
    EXPECT_EQ(s, "zero");
    int id = 0;
    t.get_category_id(4, 1, id);
    // Ids of the second copy are shifted by the first copy's 3 entries, so local id 0 becomes 3.
    EXPECT_EQ(id, 3);
}

// Registering a path with no file behind it succeeds; the failure comes when the table is
// constructed.
TEST_F(dm_ref_table_test, missing_file_of_a_registered_table_fails_on_open) {
    dm_persistent_data_manager::store_table_data("t3", dir.file("gone.kcf"), 10, true);
    EXPECT_EQ(failure_of([] { dm_ref_table t("t3"); }),
              "DM_SYS_FAILED_CREATING_FILE filename=" + dir.file("gone.kcf"));
}

}  // namespace
