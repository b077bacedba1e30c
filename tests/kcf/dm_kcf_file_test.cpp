/*
 * Writes small column files into a temporary directory, opens them with dm_kcf_file and compares
 * what the getters return with the known content. Some files are spelled out byte by byte to fix
 * the layout: header, names, row format word, records row by row, then one dictionary per category
 * column. Others come from make_kcf_file, where the values matter more than the bytes. The later
 * tests cover dictionary loading in different orders, the errors for wrong types and positions,
 * and the bulk reads, which are checked against the per-cell getters.
 */
#include "qel/dm/kcf/dm_kcf_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::test::dm_kcf_test_bytes;
using qel::dm::test::dm_kcf_test_column;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;
namespace table = qel::dm::table;

// The smallest 32-bit integer is the stored mark for a missing int cell, so it can never be read
// as a present value. In double columns both infinities mean missing.
constexpr int32_t missing_int = std::numeric_limits<int32_t>::min();
constexpr double inf = std::numeric_limits<double>::infinity();

// Googletest builds a new fixture for each test, so each one has its own directory object and they
// can all use the default name t.kcf.
class dm_kcf_file_test : public ::testing::Test {
  protected:
    std::string write(const std::string& bytes, const std::string& name = "t.kcf") {
        return dir.write(name, bytes);
    }
    dm_test_temp_dir dir;
};

// The 38-byte file of one int_t column "a" holding 1 and 2, as the writer produces it.
TEST_F(dm_kcf_file_test, reads_the_smallest_integer_file_byte_for_byte) {
    // The length is given because the literal is full of NUL bytes. The name stands in a literal
    // of its own for a reason: a hex escape takes in every hex digit that follows, so "\x00a"
    // would become a single byte.
    const std::string bytes(
        "\x01\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00"
        "a\n"
        "zor2005rowformat"
        "\x01\x00\x00\x00\x02\x00\x00\x00",
        38);
    dm_kcf_file file(write(bytes));
    EXPECT_EQ(file.get_datasource_type(), 10);
    EXPECT_EQ(file.get_row_num(), 2u);
    EXPECT_EQ(file.get_column_num(), 1u);
    EXPECT_EQ(file.get_column_type(0), table::int_t);
    std::string name;
    EXPECT_TRUE(file.get_column_name(0, name));
    EXPECT_EQ(name, "a");
    EXPECT_EQ(file.get_column_index("a"), 0u);
    int64_t v = 0;
    EXPECT_TRUE(file.get_int(0, 0, v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(file.get_int(1, 0, v));
    EXPECT_EQ(v, 2);
    // The cells start at 8 (counts) + 4 (type code) + 2 ("a\n") + 16 (row format word) = 30. Two
    // rows of 4 bytes then put the dictionary offset at 38, the end of this file, as an int column
    // has no dictionary.
    EXPECT_EQ(file.get_meta_info().get_row_offset(), 30u);
    EXPECT_EQ(file.get_meta_info().get_dictionary_offset(), 38u);
}

// A table without columns: 8 header bytes and the row-format word, 24 bytes in all.
TEST_F(dm_kcf_file_test, reads_a_file_without_columns) {
    dm_kcf_file file(write(dm_kcf_test_bytes().i32(0).i32(0).row_format_word().str()));
    EXPECT_EQ(file.get_row_num(), 0u);
    EXPECT_EQ(file.get_column_num(), 0u);
    EXPECT_EQ(file.get_meta_info().get_record_size(), 0u);
    EXPECT_EQ(file.get_meta_info().get_row_offset(), 24u);
    EXPECT_TRUE(file.has_column_names());
    EXPECT_FALSE(file.has_aux_names());
}

TEST_F(dm_kcf_file_test, reads_every_column_type_with_missing_values) {
    // Each entry gives the name, the type code, the 32-bit cells (values or category ids), the
    // double cells and the dictionary texts. The list that does not fit the type stays empty.
    const std::string path = write(make_kcf_file({
        {"c", 1, {1, 0, 1, 0}, {}, {"x", "y"}},
        {"i", 2, {7, missing_int, -5, 2147483647}, {}, {}},
        {"d", 3, {}, {1.5, -inf, inf, std::nan("")}, {}},
    }));
    dm_kcf_file file(path);
    ASSERT_EQ(file.get_row_num(), 4u);
    EXPECT_EQ(file.get_column_type(0), table::category_t);
    EXPECT_EQ(file.get_column_type(1), table::int_t);
    EXPECT_EQ(file.get_column_type(2), table::double_t);
    // A record is 4 + 4 + 8 = 16 bytes with no padding. The double of row 1 therefore lies 1 * 16
    // + 8 = 24 bytes after the row offset.
    EXPECT_EQ(file.get_meta_info().get_record_size(), 16u);
    EXPECT_EQ(file.get_meta_info().get_column_offsets(), (std::vector<uint64_t>{0, 4, 8}));

    int64_t v = 0;
    EXPECT_TRUE(file.get_int(0, 1, v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(file.get_int(1, 1, v));  // missing, value still set
    // The 32-bit mark keeps its sign when widened to 64 bits, so a caller who ignores the result
    // sees this number.
    EXPECT_EQ(v, -2147483648LL);
    EXPECT_TRUE(file.get_int(2, 1, v));
    EXPECT_EQ(v, -5);
    EXPECT_TRUE(file.get_int(3, 1, v));
    // Only the minimum is reserved; the largest 32-bit integer is an ordinary value.
    EXPECT_EQ(v, 2147483647);

    double d = 0;
    EXPECT_TRUE(file.get_double(0, 2, d));
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(file.get_double(1, 2, d));
    EXPECT_EQ(d, -inf);
    EXPECT_FALSE(file.get_double(2, 2, d));
    EXPECT_TRUE(file.get_double(3, 2, d));  // NaN is a value
    EXPECT_TRUE(std::isnan(d));

    std::string text;
    int id = -1;
    EXPECT_EQ(file.get_category_num(0), 2u);
    EXPECT_TRUE(file.get_category_id(2, 0, id));
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(file.get_category_value(2, 0, text));
    EXPECT_EQ(text, "y");
    EXPECT_TRUE(file.get_category_value(3, 0, text));
    EXPECT_EQ(text, "x");
    // Takes the column and an id, where get_category_value takes a row and the column.
    EXPECT_TRUE(file.get_category_id_value(0, 1, text));
    EXPECT_EQ(text, "y");
    // The dictionary holds ids 0 and 1. An id passed in from outside that range answers false,
    // whereas a stored cell with such an id makes the read throw.
    EXPECT_FALSE(file.get_category_id_value(0, 2, text));
    EXPECT_FALSE(file.get_category_id_value(0, -1, text));
}

TEST_F(dm_kcf_file_test, converts_shift_jis_names_and_texts_only_when_they_need_it) {
    // 0x83 0x65 is KATAKANA TE in code page 932; 0xA0 alone is not a lead byte and stays as is.
    const std::string sjis_name("\x83\x65", 2);
    const std::string a0_name("x\xA0y", 3);
    // Names and dictionary texts are both stored as raw bytes here, so the conversion to UTF-8 has
    // to happen on reading, for the header and for the dictionary alike.
    const std::string path = write(make_kcf_file({
        {sjis_name, 1, {0, 1}, {}, {"\x93\xFA\x96\x7B", "a,b"}},
        {a0_name, 2, {1, 2}, {}, {}},
    }));
    dm_kcf_file file(path);
    std::string name;
    file.get_column_name(0, name);
    EXPECT_EQ(name, "\xE3\x83\x86");
    file.get_column_name(1, name);
    EXPECT_EQ(name, a0_name);
    // The lookup takes the converted UTF-8 name, not the bytes stored in the file.
    EXPECT_EQ(file.get_column_index("\xE3\x83\x86"), 0u);
    std::string text;
    file.get_category_value(0, 0, text);
    EXPECT_EQ(text, "\xE6\x97\xA5\xE6\x9C\xAC");  // U+65E5 U+672C
    file.get_category_value(1, 0, text);
    EXPECT_EQ(text, "a,b");  // only the first comma of a line ends the id
}

TEST_F(dm_kcf_file_test, places_dictionary_lines_by_their_id_in_any_order) {
    dm_kcf_test_bytes b;
    b.i32(1).i32(3).i32(1).text("c\n").row_format_word().i32(0).i32(1).i32(2);
    // The first line is the count, and the number before each comma decides the slot. Rows 0, 1
    // and 2 hold ids 0, 1 and 2, so filling slots in line order would give "two" for row 0.
    b.text("3\n2,two\n0,zero\n1,one\n");
    dm_kcf_file file(write(b.str()));
    std::string text;
    const char* expected[] = {"zero", "one", "two"};
    for (size_t r = 0; r < 3; ++r) {
        ASSERT_TRUE(file.get_category_value(r, 0, text));
        EXPECT_EQ(text, expected[r]);
    }
}

TEST_F(dm_kcf_file_test, ids_without_a_line_keep_an_empty_text) {
    dm_kcf_test_bytes b;
    b.i32(1).i32(1).i32(1).text("c\n").row_format_word().i32(2);
    b.text("3\n2,two\n0,zero\n2,again\n");  // id 1 never named; id 2 named twice
    dm_kcf_file file(write(b.str()));
    std::string text = "unchanged";
    // Id 1 is below the announced count of 3, so it is valid and answers true with an empty text.
    // The old content of text must be overwritten.
    EXPECT_TRUE(file.get_category_id_value(0, 1, text));
    EXPECT_EQ(text, "");
    // Row 0 holds id 2, which has two lines; the later one wins.
    file.get_category_value(0, 0, text);
    EXPECT_EQ(text, "again");
}

// Dictionaries follow one another, so the third category column finds its dictionary only after
// the first and second are read.
TEST_F(dm_kcf_file_test, reads_later_category_columns_after_earlier_dictionaries) {
    // Columns 0, 2 and 3 have dictionaries, stored in that order; the int column at position 1 has
    // none and must not be counted as one.
    const std::string path = write(make_kcf_file({
        {"a", 1, {0, 1}, {}, {"a0", "a1"}},
        {"n", 2, {5, 6}, {}, {}},
        {"b", 1, {2, 0}, {}, {"b0", "b1", "b2"}},
        {"c", 1, {0, 0}, {}, {"c0"}},
    }));
    dm_kcf_file file(path);
    std::string text;
    // Asks for the last dictionary first, so those of columns 0 and 2 have to be passed on the
    // way. The calls below then go back to them and must still find their entries.
    EXPECT_TRUE(file.get_category_value(0, 3, text));
    EXPECT_EQ(text, "c0");
    EXPECT_TRUE(file.get_category_value(0, 2, text));
    EXPECT_EQ(text, "b2");
    EXPECT_EQ(file.get_category_num(2), 3u);
    EXPECT_TRUE(file.get_category_value(1, 0, text));
    EXPECT_EQ(text, "a1");
}

TEST_F(dm_kcf_file_test, duplicate_names_answer_the_first_position) {
    // The two columns differ in their cell only, so the name alone cannot tell them apart and
    // position 0 is the answer.
    dm_kcf_file file(write(make_kcf_file({{"x", 2, {1}, {}, {}}, {"x", 2, {2}, {}, {}}})));
    EXPECT_EQ(file.get_column_index("x"), 0u);
}

TEST_F(dm_kcf_file_test, refuses_wrong_getters_and_positions) {
    dm_kcf_file file(write(make_kcf_file({
        {"i", 2, {1}, {}, {}},
        {"d", 3, {}, {1.0}, {}},
        {"c", 1, {0}, {}, {"x"}},
    })));
    int64_t i = 0;
    double d = 0;
    int id = 0;
    bool b = false;
    std::string s;
    struct row {
        const char* what;
        std::function<void()> call;
        std::string expected;
    };
    // The number after the type error is that of the column's real type, not of the type the
    // getter wanted: get_double on column 0 reports 10 because that column is int. Double columns
    // report 20 and category columns 40. The file has three columns and one row, so column 3 and
    // row 1 are the first positions outside it.
    const std::vector<row> rows = {
        {"get_double on int", [&] { file.get_double(0, 0, d); },
         "DM_RPC_COLUMN_TYPE_IS_INVALID 10"},
        {"get_int on double", [&] { file.get_int(0, 1, i); }, "DM_RPC_COLUMN_TYPE_IS_INVALID 20"},
        {"get_int on category", [&] { file.get_int(0, 2, i); }, "DM_RPC_COLUMN_TYPE_IS_INVALID 40"},
        {"category id on int", [&] { file.get_category_id(0, 0, id); },
         "DM_RPC_COLUMN_TYPE_IS_INVALID 10"},
        {"category num on double", [&] { file.get_category_num(1); },
         "DM_RPC_COLUMN_TYPE_IS_INVALID 20"},
        {"get_string", [&] { file.get_string(0, 0, s); }, "DM_RPC_COLUMN_TYPE_IS_INVALID 10"},
        {"get_bool", [&] { file.get_bool(0, 1, b); }, "DM_RPC_COLUMN_TYPE_IS_INVALID 20"},
        {"get_timestamp", [&] { file.get_timestamp(0, 2, i); }, "DM_RPC_COLUMN_TYPE_IS_INVALID 40"},
        {"get_binary_uri_value", [&] { file.get_binary_uri_value(0, 0, s); },
         "DM_RPC_COLUMN_TYPE_IS_INVALID 10"},
        {"column name beyond", [&] { file.get_column_name(3, s); },
         "DM_RPC_COLUMN_INDEX_IS_INVALID column index=3"},
        {"column beyond", [&] { file.get_int(0, 3, i); },
         "DM_RPC_COLUMN_INDEX_IS_INVALID column index=3"},
        {"row beyond", [&] { file.get_int(1, 0, i); }, "DM_RPC_ROW_INDEX_IS_INVALID row index=1"},
        {"category row beyond", [&] { file.get_category_value(7, 2, s); },
         "DM_RPC_ROW_INDEX_IS_INVALID row index=7"},
        {"unknown name", [&] { file.get_column_index("zz"); },
         "DM_RPC_COLUMN_NAME_IS_INVALID column name=zz"},
    };
    for (const auto& r : rows) EXPECT_EQ(failure_of(r.call), r.expected) << r.what;
}

TEST_F(dm_kcf_file_test, opens_file_urls_and_reads_nothing_but_the_header) {
    const std::string path = write(make_kcf_file({{"i", 2, {4, 5}, {}, {}}}));
    dm_kcf_file file("file://" + path);
    EXPECT_EQ(file.get_url(), "file://" + path);
    EXPECT_EQ(file.get_meta_info().get_path(), path);
    int64_t v = 0;
    EXPECT_TRUE(file.get_int(1, 0, v));
    EXPECT_EQ(v, 5);
}

// The bulk reads give exactly what the per-cell getters give, for any run.
TEST_F(dm_kcf_file_test, bulk_runs_match_the_cell_getters) {
    std::vector<int32_t> ints, ids;
    std::vector<double> reals;
    for (int32_t r = 0; r < 1000; ++r) {
        // Row 13 gives 13 * 3 - 500 = -461 and row 14 is missing. The double column uses other
        // divisors, so the two columns miss different rows; a row divisible by both 11 and 13,
        // such as 143, is -inf because that test comes first.
        ints.push_back(r % 7 == 0 ? missing_int : r * 3 - 500);
        reals.push_back(r % 11 == 0 ? -inf : r % 13 == 0 ? std::nan("") : r * 0.25);
        ids.push_back(r % 3);
    }
    // The columns lie at offsets 0, 4 and 8 of a 16-byte record, so a bulk read has to step over
    // the other columns' cells from row to row.
    dm_kcf_file file(write(make_kcf_file({
        {"i", 2, ints, {}, {}},
        {"c", 1, ids, {}, {"p", "q", "r"}},
        {"d", 3, {}, reals, {}},
    })));
    // Covers rows 13 to 912, starting after the first row and ending before the last, so a read
    // that ignored first or ran to the end would show.
    const size_t first = 13, count = 900;
    std::vector<int32_t> i32(count);
    std::vector<int64_t> i64(count);
    std::vector<double> dbl(count);
    std::vector<int32_t> cat(count);
    std::vector<uint8_t> has32(count), has64(count), hasd(count);
    const size_t missing32 = file.read_int32_run(0, first, count, i32.data(), has32.data());
    // The flags are optional: a null pointer still gives the same count of missing cells.
    EXPECT_EQ(file.read_int32_run(0, first, count, i32.data(), nullptr), missing32);
    const size_t missing64 = file.read_int64_run(0, first, count, i64.data(), has64.data());
    const size_t missingd = file.read_double_run(2, first, count, dbl.data(), hasd.data());
    file.read_category_id_run(1, first, count, cat.data());
    size_t expect_missing_int = 0, expect_missing_double = 0;
    for (size_t k = 0; k < count; ++k) {
        int64_t v = 0;
        const bool has = file.get_int(first + k, 0, v);
        expect_missing_int += !has;
        ASSERT_EQ(i32[k], v);
        ASSERT_EQ(i64[k], v);
        ASSERT_EQ(has32[k], has);
        ASSERT_EQ(has64[k], has);
        double d = 0;
        const bool hd = file.get_double(first + k, 2, d);
        expect_missing_double += !hd;
        ASSERT_EQ(hasd[k], hd);
        // NaN is unequal to itself and needs its own test; -inf compares equal, so missing cells
        // are checked as well.
        ASSERT_TRUE(dbl[k] == d || (std::isnan(d) && std::isnan(dbl[k])));
        int id = 0;
        file.get_category_id(first + k, 1, id);
        ASSERT_EQ(cat[k], id);
    }
    // Rows 13 to 912 contain 129 multiples of 7, the missing ints, and 81 multiples of 11, the
    // missing doubles. NaN cells do not count.
    EXPECT_EQ(missing32, expect_missing_int);
    EXPECT_EQ(missing64, expect_missing_int);
    EXPECT_EQ(missingd, expect_missing_double);
    // An empty run may start right behind the last row, and nothing is written, so null buffers
    // are accepted. The next call starts inside the table but needs row 1000, which is one too
    // many.
    EXPECT_EQ(file.read_int32_run(0, 1000, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(failure_of([&] { file.read_int32_run(0, 999, 2, i32.data(), nullptr); }),
              "DM_RPC_ROW_INDEX_IS_INVALID row index=999 count=2");
    EXPECT_EQ(failure_of([&] { file.read_double_run(0, 0, 1, dbl.data(), nullptr); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID 10");
}

}  // namespace
