/*
 * Checks how column type numbers map to names and how a column file is classified as a plain table
 * or as a list of further files. The files are built from column descriptions, written to a
 * temporary directory and opened by path. Classification is asked for twice, on an open file and
 * on a path, and both answers must agree. The last test follows the classification into
 * open_datasource, which turns a list into one table over its parts.
 */
#include "qel/dm/table/dm_column_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/processor/dm_open_datasource.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

namespace table = qel::dm::table;
namespace datasource = qel::dm::datasource;
namespace processor = qel::dm::processor;
using qel::dm::test::dm_kcf_test_column;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;

TEST(dm_column_type, names_every_type_and_refuses_others) {
    const std::vector<std::pair<int, std::string>> names = {
        {10, "int_t"},  {20, "double_t"},    {30, "string_t"}, {40, "category_t"},
        {50, "bool_t"}, {60, "timestamp_t"}, {70, "binary_t"},
    };
    for (const auto& [type, name] : names) {
        std::string out;
        table::column_type_name(type, out);
        EXPECT_EQ(out, name);
        EXPECT_TRUE(table::is_column_type(type));
    }
    // The refused number is part of the failure text. 15 lies between two valid numbers, so a
    // check of the range 10 to 70 alone would let it through.
    std::string out;
    EXPECT_EQ(failure_of([&] { table::column_type_name(15, out); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID 15");
    EXPECT_EQ(failure_of([&] { table::column_type_name(-1, out); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID -1");
    EXPECT_FALSE(table::is_column_type(0));
}

TEST(dm_datasource_type, texts) {
    EXPECT_EQ(datasource::datasource_type_text(10), "kcf");
    EXPECT_EQ(datasource::datasource_type_text(11), "kcf_files");
    // An unknown datasource type gives an empty text, whereas column_type_name throws for an
    // unknown number.
    EXPECT_EQ(datasource::datasource_type_text(12), "");
}

// Only a column file with rows whose column 0 is a category column named exactly "kcfFiles" is a
// list file.
TEST(dm_datasource_type, detects_list_files_exactly) {
    struct row {
        const char* what;
        std::vector<dm_kcf_test_column> columns;
        int expected;
    };
    // x.kcf is never written, so the decision has to come from the list file itself. The refused
    // cases depart from "list" in the name, the column type, the position or the presence of rows.
    const std::vector<row> rows = {
        {"list", {{"kcfFiles", 1, {0}, {}, {"x.kcf"}}}, 11},
        {"list with more columns",
         {{"kcfFiles", 1, {0}, {}, {"x.kcf"}}, {"n", 2, {1}, {}, {}}},
         11},
        {"no rows", {{"kcfFiles", 1, {}, {}, {}}}, 10},
        {"trailing blank", {{"kcfFiles ", 1, {0}, {}, {"x.kcf"}}}, 10},
        {"lower case", {{"kcffiles", 1, {0}, {}, {"x.kcf"}}}, 10},
        {"integer column", {{"kcfFiles", 2, {0}, {}, {}}}, 10},
        {"second column", {{"n", 2, {1}, {}, {}}, {"kcfFiles", 1, {0}, {}, {"x.kcf"}}}, 10},
        {"no columns", {}, 10},
    };
    dm_test_temp_dir dir;
    for (const auto& r : rows) {
        // Each case overwrites the same f.kcf. The dm_kcf_file below ends with the loop body, so
        // no earlier case's file is still open when the next one is written.
        const std::string path = dir.write("f.kcf", make_kcf_file(r.columns));
        qel::dm::kcf::dm_kcf_file file(path);
        EXPECT_EQ(datasource::detect_datasource_type(file), r.expected) << r.what;
        EXPECT_EQ(processor::detect_url_datasource_type(path), r.expected) << r.what;
    }
}

TEST(dm_open_datasource, opens_lists_as_multi_file_tables) {
    dm_test_temp_dir dir;
    const std::string part = dir.write("p.kcf", make_kcf_file({{"n", 2, {1, 2}, {}, {}}}));
    // Both rows hold category 0, the path of p.kcf, so the same part is listed twice. Its 2 rows
    // count for each entry, which makes the 4 rows expected below.
    const std::string list =
        dir.write("l.kcf", make_kcf_file({{"kcfFiles", 1, {0, 0}, {}, {part}}}));
    auto single = processor::open_datasource(part);
    EXPECT_EQ(single->get_datasource_type(), 10);
    auto multi = processor::open_datasource("file://" + list);
    EXPECT_EQ(multi->get_datasource_type(), 11);
    EXPECT_EQ(multi->get_row_num(), 4u);
}

}  // namespace
