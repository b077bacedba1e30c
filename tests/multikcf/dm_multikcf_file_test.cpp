/*
 * Opens a list file that names several column files and checks that together they read as one
 * table. The fixture writes the components first and then the list that points to them. Rows and
 * category ids of a later component are shifted by the sizes of the earlier ones, for single reads
 * and bulk runs alike. Lists that are empty, name an absent file or join unlike columns must fail
 * in the constructor, before a read is possible.
 */
#include "qel/dm/multikcf/dm_multikcf_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::multikcf::dm_multikcf_file;
using qel::dm::test::dm_kcf_test_column;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;

// The smallest int32 stands for a missing integer. Single reads answer it with false; bulk runs
// pass the marker through and clear the presence flag.
constexpr int32_t missing_int = std::numeric_limits<int32_t>::min();

class dm_multikcf_file_test : public ::testing::Test {
  protected:
    // A list file naming the given component paths, one row each.
    std::string list_of(const std::vector<std::string>& components, const std::string& name) {
        // Row i holds dictionary id i, so the list keeps the order of the paths: two components
        // give the ids {0, 1}.
        std::vector<int32_t> ids;
        for (size_t i = 0; i < components.size(); ++i) ids.push_back(static_cast<int32_t>(i));
        return dir.write(name, make_kcf_file({{"kcfFiles", 1, ids, {}, components}}));
    }
    // Components of 3 and 2 rows: an integer column and a category column whose dictionaries
    // have 2 and 3 entries.
    std::string two_components() {
        // Joined, rows 0 to 2 come from a.kcf and rows 3 and 4 from b.kcf. Column n reads 10, 11,
        // 12, 20, missing. Column c has the local ids 1, 0, 1 and 2, 1.
        const std::string a = dir.write("a.kcf", make_kcf_file({
                                                     {"n", 2, {10, 11, 12}, {}, {}},
                                                     {"c", 1, {1, 0, 1}, {}, {"a0", "a1"}},
                                                 }));
        const std::string b = dir.write("b.kcf", make_kcf_file({
                                                     {"n", 2, {20, missing_int}, {}, {}},
                                                     {"c", 1, {2, 1}, {}, {"b0", "b1", "b2"}},
                                                 }));
        return list_of({a, "file://" + b}, "list.kcf");
    }
    // The fixture is built anew for each test, so tests can reuse file names such as list.kcf.
    dm_test_temp_dir dir;
};

TEST_F(dm_multikcf_file_test, joins_the_rows_of_its_components) {
    dm_multikcf_file file(two_components());
    EXPECT_EQ(file.get_datasource_type(), 11);
    EXPECT_EQ(file.get_component_num(), 2u);
    EXPECT_EQ(file.get_row_num(), 5u);
    EXPECT_EQ(file.get_column_num(), 2u);
    EXPECT_EQ(file.get_column_index("c"), 1u);
    int64_t v = 0;
    EXPECT_TRUE(file.get_int(2, 0, v));
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(file.get_int(3, 0, v));  // row 0 of the second component
    EXPECT_EQ(v, 20);
    EXPECT_FALSE(file.get_int(4, 0, v));  // missing
    EXPECT_FALSE(file.get_int(5, 0, v));  // beyond the last component
    std::string text;
    // Past the last row the single getters return false, while a bulk run over the same row
    // throws.
    EXPECT_FALSE(file.get_category_value(5, 1, text));
    int id = 0;
    EXPECT_FALSE(file.get_category_id(5, 1, id));
}

TEST_F(dm_multikcf_file_test, category_ids_form_one_global_space) {
    dm_multikcf_file file(two_components());
    // The dictionaries are laid end to end: a0 and a1 keep ids 0 and 1, and b0 to b2 become 2 to
    // 4.
    EXPECT_EQ(file.get_category_num(1), 5u);
    std::string text;
    EXPECT_TRUE(file.get_category_id_value(1, 2, text));  // id 0 of the second component
    EXPECT_EQ(text, "b0");
    EXPECT_TRUE(file.get_category_id_value(1, 1, text));
    EXPECT_EQ(text, "a1");
    int id = 0;
    EXPECT_TRUE(file.get_category_id(4, 1, id));  // local id 1 of the second component
    // Row 4 is row 1 of the second component. Its local id 1 is raised by the 2 entries of the
    // first dictionary, giving 3.
    EXPECT_EQ(id, 3);
    EXPECT_TRUE(file.get_category_value(4, 1, text));
    EXPECT_EQ(text, "b1");
    // Ids 0 to 4 exist, so 5 is the first one past the end. An id out of range throws, unlike a
    // row out of range.
    EXPECT_EQ(failure_of([&] { file.get_category_id_value(1, 5, text); }),
              "DM_SYS_UNKNOWN_ERROR fail finding multikcf category id value: column index=1 "
              "category_id=5");
    EXPECT_EQ(failure_of([&] { file.get_category_id_value(1, -1, text); }),
              "DM_SYS_UNKNOWN_ERROR fail finding multikcf category id value: column index=1 "
              "category_id=-1");
}

TEST_F(dm_multikcf_file_test, unsupported_getters_and_types) {
    dm_multikcf_file file(two_components());
    std::string s;
    bool b = false;
    int64_t t = 0;
    // A string read of the integer column is answered with false, whereas the getters below throw.
    // The number that ends their message follows the column asked: 10 for n, 40 for c.
    EXPECT_FALSE(file.get_string(0, 0, s));
    EXPECT_FALSE(file.has_aux_names());
    EXPECT_EQ(failure_of([&] { file.get_bool(0, 1, b); }), "DM_RPC_COLUMN_TYPE_IS_INVALID 40");
    EXPECT_EQ(failure_of([&] { file.get_timestamp(0, 0, t); }), "DM_RPC_COLUMN_TYPE_IS_INVALID 10");
    EXPECT_EQ(failure_of([&] { file.get_binary_uri_value(0, 0, s); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID 10");
    // An integer column is not converted to double either.
    double d = 0;
    EXPECT_EQ(failure_of([&] { file.get_double(0, 0, d); }), "DM_RPC_COLUMN_TYPE_IS_INVALID 10");
}

TEST_F(dm_multikcf_file_test, bulk_runs_cross_component_borders) {
    dm_multikcf_file file(two_components());
    std::vector<int32_t> ints(4);
    std::vector<uint8_t> has(4);
    // Rows 1 to 4 take two rows from each component. The result 1 agrees with the single missing
    // value in the run.
    EXPECT_EQ(file.read_int32_run(0, 1, 4, ints.data(), has.data()), 1u);
    EXPECT_EQ(ints, (std::vector<int32_t>{11, 12, 20, missing_int}));
    EXPECT_EQ(has, (std::vector<uint8_t>{1, 1, 1, 0}));
    std::vector<int64_t> wide(5);
    // The presence array may be null, and 32-bit values are widened to 64 bits on the way.
    EXPECT_EQ(file.read_int64_run(0, 0, 5, wide.data(), nullptr), 1u);
    EXPECT_EQ(wide[3], 20);
    std::vector<int32_t> ids(5);
    file.read_category_id_run(1, 0, 5, ids.data());
    // The ids are global here too: the second component's 2 and 1 become 4 and 3.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 0, 1, 4, 3}));
    // Rows 2 to 5 would be needed but row 4 is the last, so the run is refused and not shortened.
    EXPECT_EQ(failure_of([&] { file.read_int32_run(0, 2, 4, ints.data(), nullptr); }),
              "DM_RPC_ROW_INDEX_IS_INVALID row index=2 count=4");
}

TEST_F(dm_multikcf_file_test, empty_components_are_skipped) {
    const std::string a = dir.write("a.kcf", make_kcf_file({{"n", 2, {1}, {}, {}}}));
    const std::string e = dir.write("e.kcf", make_kcf_file({{"n", 2, {}, {}, {}}}));
    const std::string b = dir.write("b.kcf", make_kcf_file({{"n", 2, {2, 3}, {}, {}}}));
    // Components without rows stand first, between the others and last. Row 1 must then resolve to
    // the first row of b.kcf, not to the empty component that starts at the same row number.
    dm_multikcf_file file(list_of({e, a, e, b, e}, "list.kcf"));
    EXPECT_EQ(file.get_row_num(), 3u);
    std::vector<int32_t> all(3);
    file.read_int32_run(0, 0, 3, all.data(), nullptr);
    EXPECT_EQ(all, (std::vector<int32_t>{1, 2, 3}));
    int64_t v = 0;
    EXPECT_TRUE(file.get_int(1, 0, v));
    EXPECT_EQ(v, 2);
}

// A list whose components do not agree on their columns is refused when it is opened: a later
// read would address a column the first component describes differently.
TEST_F(dm_multikcf_file_test, refuses_bad_lists_when_opened) {
    const std::string base = dir.write("base.kcf", make_kcf_file({
                                                       {"n", 2, {1}, {}, {}},
                                                       {"d", 3, {}, {1.0}, {}},
                                                   }));
    struct row {
        const char* what;
        std::vector<dm_kcf_test_column> other;
    };
    const std::vector<row> rows = {
        {"fewer columns", {{"n", 2, {1}, {}, {}}}},
        {"other type", {{"n", 2, {1}, {}, {}}, {"d", 2, {1}, {}, {}}}},
        {"other name", {{"n", 2, {1}, {}, {}}, {"e", 3, {}, {1.0}, {}}}},
        {"other order", {{"d", 3, {}, {1.0}, {}}, {"n", 2, {1}, {}, {}}}},
    };
    // Each pass overwrites other.kcf and list.kcf; only base.kcf stays the same.
    for (const auto& r : rows) {
        const std::string other = dir.write("other.kcf", make_kcf_file(r.other));
        const std::string list = list_of({base, other}, "list.kcf");
        const std::string result = failure_of([&] { dm_multikcf_file file(list); });
        // A match at position 0 makes this a prefix test. The error has to name the component that
        // differs, not the list or the base file, and the wording after the path is left open.
        EXPECT_EQ(result.rfind("DM_RPC_FILEPATH_IS_INVALID filepath:" + other + " ", 0), 0u)
            << r.what << ": " << result;
    }
    // This path is never written, and an absent component gives a different error from a
    // mismatched one.
    const std::string missing = dir.file("missing.kcf");
    const std::string list = list_of({base, missing}, "list.kcf");
    EXPECT_EQ(failure_of([&] { dm_multikcf_file file(list); }),
              "DM_SYS_FAILED_CREATING_FILE filename=" + missing);
    const std::string empty_list =
        dir.write("empty_list.kcf", make_kcf_file({{"kcfFiles", 1, {}, {}, {}}}));
    // With no component to blame, the error names the list itself.
    EXPECT_EQ(failure_of([&] {
                  dm_multikcf_file file(empty_list);
              }).rfind("DM_RPC_FILEPATH_IS_INVALID filepath:" + empty_list + " ", 0),
              0u);
}

}  // namespace
