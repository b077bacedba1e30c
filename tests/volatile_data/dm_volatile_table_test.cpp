/*
 * Exercises typed columns on their own and inside a table: values go in by append or by row
 * number, are read back through getters, and gaps are closed by fill or finalize. Int and double
 * getters return false for a missing value, whereas category columns store ids into a dictionary
 * of texts and use the empty text for gaps. Misuse raises dm_exception, which the failure helper
 * turns into a string to compare. Several tests then check that a refused call left the row counts
 * as they were.
 */
#include "qel/dm/volatile_data/dm_volatile_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/volatile_data/dm_volatile_column.h"

namespace {

using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::util::dm_exception;
using qel::dm::volatile_data::dm_volatile_column;
using qel::dm::volatile_data::dm_volatile_table;
using qel::dm::volatile_data::fnv1a_hash;

// Runs f and returns the dm_exception's code and message ("" when nothing is thrown).
std::string failure(const std::function<void()>& f) {
    // Only dm_exception is turned into text; another exception type escapes and fails the calling
    // test. The last entry of the message list is the one compared.
    try {
        f();
    } catch (const dm_exception& e) {
        return e.last_code() + " " + e.messages().back();
    }
    return "";
}

// A text gets the next free id when first seen and the same id afterwards, so a, b, a gives ids 0,
// 1, 0: three rows but two dictionary entries.
TEST(dm_volatile_column, category_ids_follow_first_appearance) {
    dm_volatile_column column(category_t, "c");
    EXPECT_EQ(column.append_category("a"), 0);
    EXPECT_EQ(column.append_category("b"), 1);
    EXPECT_EQ(column.append_category("a"), 0);
    ASSERT_EQ(column.get_row_num(), 3u);
    ASSERT_EQ(column.get_category_num(), 2u);
    std::string text;
    ASSERT_TRUE(column.get_category_value(0, text));
    EXPECT_EQ(text, "a");
    ASSERT_TRUE(column.get_category_value(1, text));
    EXPECT_EQ(text, "b");
    // An id outside the dictionary is answered with false, not with an exception as for a row
    // beyond the end.
    EXPECT_FALSE(column.get_category_value(2, text));
    EXPECT_FALSE(column.get_category_value(-1, text));
    int id = -1;
    EXPECT_TRUE(column.get_category_id(2, id));
    EXPECT_EQ(id, 0);
}

TEST(dm_volatile_column, append_category_id_takes_only_ids_of_the_dictionary) {
    dm_volatile_column column(category_t, "c");
    EXPECT_EQ(column.append_category("a"), 0);
    column.append_category_id(0);
    int id = -1;
    ASSERT_EQ(column.get_row_num(), 2u);
    EXPECT_TRUE(column.get_category_id(1, id));
    EXPECT_EQ(id, 0);
    // The dictionary holds one text, so 0 is the only valid id; 1 is the first past its end. A
    // refused id must not add a row.
    for (int bad : {1, -1}) {
        EXPECT_EQ(failure([&] { column.append_category_id(bad); }),
                  "DM_RPC_COLUMN_INDEX_IS_INVALID category id=" + std::to_string(bad));
    }
    EXPECT_EQ(column.get_row_num(), 2u);
    dm_volatile_column ints(int_t, "i");
    EXPECT_NE(failure([&] { ints.append_category_id(0); }), "");
    EXPECT_EQ(ints.get_row_num(), 0u);
    // Reserving room changes no value.
    ints.reserve_more(1000);
    ints.append_int(7);
    EXPECT_EQ(ints.get_row_num(), 1u);
}

TEST(dm_volatile_column, texts_differing_in_bytes_or_length_get_their_own_ids) {
    dm_volatile_column column(category_t, "c");
    // The explicit length keeps the zero byte and the b after it; a view built from the bare
    // literal would stop at "a" and share its id with the next line.
    EXPECT_EQ(column.append_category(std::string_view("a\0b", 3)), 0);
    EXPECT_EQ(column.append_category("a"), 1);
    EXPECT_EQ(column.append_category(""), 2);
    EXPECT_EQ(column.append_category("東京"), 3);
    EXPECT_EQ(column.append_category(std::string_view("a\0b", 3)), 0);
}

TEST(dm_volatile_column, fnv1a_matches_the_published_values) {
    EXPECT_EQ(fnv1a_hash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_hash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(dm_volatile_column, set_int_pads_with_missing_values_and_fill_turns_them_to_zero) {
    dm_volatile_table table;
    table.add_column(int_t, "i");
    dm_volatile_column& column = *table.get_column(0);
    // Writing row 3 of an empty column creates four rows, with rows 0 to 2 marked as missing.
    column.set_int(3, 7);
    ASSERT_EQ(column.get_row_num(), 4u);
    int64_t value = 0;
    // False means missing, yet the output is still written: it receives the marker.
    EXPECT_FALSE(column.get_int(0, value));
    EXPECT_EQ(value, dm_volatile_column::kMissingInt);
    EXPECT_TRUE(column.get_int(3, value));
    EXPECT_EQ(value, 7);
    // The column has no gap at its end, so finalize only replaces the markers with 0 and leaves
    // the stored 7 alone.
    table.finalize();
    EXPECT_TRUE(column.get_int(0, value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(column.get_int(3, value));
    EXPECT_EQ(value, 7);
}

TEST(dm_volatile_column, set_category_pads_with_the_empty_text_first) {
    dm_volatile_column column(category_t, "c");
    // Rows 0 and 1 are padded before "x" is stored, so the empty text takes id 0 and "x" takes id
    // 1.
    column.set_category(2, "x");
    ASSERT_EQ(column.get_row_num(), 3u);
    EXPECT_EQ(column.ids(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(column.dictionary(), (std::vector<std::string>{"", "x"}));
    // Overwriting row 0 adds "y" as id 2. Existing ids do not shift, so rows 1 and 2 still point
    // at the right texts.
    column.set_category(0, "y");
    EXPECT_EQ(column.ids(), (std::vector<int>{2, 0, 1}));
}

TEST(dm_volatile_column, double_missing_marker_and_fill) {
    dm_volatile_column column(double_t, "d");
    // This value is itself the missing marker, so row 0 reads as missing although it was appended.
    // Row 2 is missing because set_double(3) skips over it.
    column.append_double(2.2250738585072014e-308);
    column.append_double(std::numeric_limits<double>::quiet_NaN());
    column.set_double(3, 1.5);
    double value = 0;
    EXPECT_FALSE(column.get_double(0, value));
    EXPECT_TRUE(column.get_double(1, value));  // NaN is a value
    EXPECT_FALSE(column.get_double(2, value));
    // The argument is the last row, not a count: fill(4) leaves five rows. The markers in rows 0
    // and 2 and the new row 4 become 0.0.
    column.fill(4);
    ASSERT_EQ(column.get_row_num(), 5u);
    for (size_t row : {0u, 2u, 4u}) {
        EXPECT_TRUE(column.get_double(row, value)) << row;
        EXPECT_EQ(value, 0.0) << row;
    }
}

TEST(dm_volatile_column, constructor_refuses_other_types_and_null_names) {
    EXPECT_EQ(failure([] { dm_volatile_column(30, "s"); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID column_type=30");
    EXPECT_EQ(failure([] { dm_volatile_column(0, "s"); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID column_type=0");
    // The cast passes the null as a const char*, the argument type whose null check is tested
    // here.
    EXPECT_EQ(failure([] { dm_volatile_column(int_t, static_cast<const char*>(nullptr)); }),
              "DM_RPC_COLUMN_NAME_IS_INVALID column_name is null");
    // The type is checked before the name.
    EXPECT_EQ(failure([] { dm_volatile_column(30, static_cast<const char*>(nullptr)); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID column_type=30");
}

TEST(dm_volatile_column, wrong_type_fails_and_leaves_the_column_unchanged) {
    dm_volatile_column ints(int_t, "i");
    dm_volatile_column reals(double_t, "d");
    dm_volatile_column categories(category_t, "c");
    int64_t i = 0;
    double d = 0;
    int id = 0;
    std::string text;
    // The columns are empty and the setters aim at row 5, so a type check made too late would show
    // up as padded rows or as a range error instead of the expected message.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* expected;
    } cases[] = {
        {"append_int", [&] { reals.append_int(1); }, "column_type != int"},
        {"set_int", [&] { categories.set_int(5, 1); }, "column_type != int"},
        {"get_int", [&] { reals.get_int(0, i); }, "column_type != int"},
        {"append_double", [&] { ints.append_double(1); }, "column_type != double"},
        {"set_double", [&] { categories.set_double(5, 1); }, "column_type != double"},
        {"get_double", [&] { ints.get_double(0, d); }, "column_type != double"},
        {"append_category", [&] { ints.append_category("a"); }, "column_type != category"},
        {"set_category", [&] { reals.set_category(5, "a"); }, "column_type != category"},
        {"get_category_id", [&] { ints.get_category_id(0, id); }, "column_type != category"},
        {"get_category_value", [&] { reals.get_category_value(0, text); },
         "column_type != category"},
        {"get_category_num", [&] { ints.get_category_num(); }, "column_type != category"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.call), std::string("DM_RPC_COLUMN_TYPE_IS_INVALID ") + c.expected)
            << c.what;
    }
    EXPECT_EQ(ints.get_row_num(), 0u);
    EXPECT_EQ(reals.get_row_num(), 0u);
    EXPECT_EQ(categories.get_row_num(), 0u);
    // The storage that belongs to the other types must stay empty too, not just the row count.
    EXPECT_TRUE(ints.reals().empty());
    EXPECT_TRUE(reals.integers().empty());
    EXPECT_TRUE(categories.dictionary().empty());
}

TEST(dm_volatile_column, rows_beyond_the_end_fail_after_the_type_check) {
    dm_volatile_column ints(int_t, "i");
    dm_volatile_column reals(double_t, "d");
    dm_volatile_column categories(category_t, "c");
    ints.append_int(1);
    int64_t i = 0;
    double d = 0;
    int id = 0;
    // With one row stored, index 1 is the first invalid one. It throws, whereas a missing value in
    // an existing row only returns false.
    EXPECT_EQ(failure([&] { ints.get_int(1, i); }),
              "DM_RPC_COLUMN_INDEX_IS_INVALID out of range row_index=1");
    EXPECT_EQ(failure([&] { reals.get_double(0, d); }),
              "DM_RPC_COLUMN_INDEX_IS_INVALID out of range row_index=0");
    EXPECT_EQ(failure([&] { categories.get_category_id(7, id); }),
              "DM_RPC_COLUMN_INDEX_IS_INVALID out of range row_index=7");
    // Both the type and the row are wrong here, and the type error is the one reported.
    EXPECT_EQ(failure([&] { ints.get_double(9, d); }),
              "DM_RPC_COLUMN_TYPE_IS_INVALID column_type != double");
}

TEST(dm_volatile_table, columns_rows_and_finalize) {
    dm_volatile_table table;
    EXPECT_EQ(table.get_row_num(), 0u);
    table.finalize();  // nothing to do without rows
    // The return value is the number of columns after the addition, so the new column's index is
    // one less.
    EXPECT_EQ(table.add_column(int_t, "k"), 1u);
    EXPECT_EQ(table.add_column(category_t, std::string("name")), 2u);
    EXPECT_EQ(table.add_column(double_t, "k"), 3u);
    // Two columns are named "k", and the search returns the first. Names must match in full, so
    // neither a prefix nor a trailing space finds "name".
    EXPECT_EQ(table.find_column("k"), table.get_column(0));
    EXPECT_EQ(table.find_column("name"), table.get_column(1));
    EXPECT_EQ(table.find_column("nam"), nullptr);
    EXPECT_EQ(table.find_column("name "), nullptr);

    table.get_column(0)->append_int(1);
    table.get_column(0)->append_int(dm_volatile_column::kMissingInt);
    table.get_column(0)->append_int(3);
    table.get_column(1)->append_category("a");
    for (int i = 0; i < 5; ++i) table.get_column(2)->append_double(i);
    // The columns hold 3, 1 and 5 rows; the table reports the first column's 3, not the shortest
    // or the longest.
    EXPECT_EQ(table.get_row_num(), 3u);

    table.finalize();
    EXPECT_EQ(table.get_column(0)->integers(), (std::vector<int64_t>{1, 0, 3}));
    // The one-row column is extended to the table's three rows. The padding text is new to this
    // dictionary, so it takes id 1 after "a".
    EXPECT_EQ(table.get_column(1)->ids(), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(table.get_column(1)->dictionary(), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(table.get_column(2)->get_row_num(), 5u);  // a longer column keeps its rows
}

TEST(dm_volatile_table, add_column_failure_adds_nothing) {
    dm_volatile_table table;
    // The refused type must throw before the table counts a new column.
    EXPECT_THROW(table.add_column(70, "b"), dm_exception);
    EXPECT_EQ(table.get_column_num(), 0u);
}

TEST(dm_volatile_table, document_and_source_rows) {
    dm_volatile_table table;
    auto* root = table.get_document_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->size(), 0u);
    root->add_array("key_column_values")->append_string("tokyo");
    // The root pointer stays the same after content is added, so a caller may keep it while
    // building the document.
    EXPECT_EQ(table.get_document_root(), root);
    EXPECT_EQ(table.get_document().to_string(), "{\"key_column_values\":[\"tokyo\"]}\n");
    table.source_rows().push_back(42);
    table.source_rows().push_back(7);
    EXPECT_EQ(table.source_rows(), (std::vector<uint64_t>{42, 7}));
}

// Rows that no column file could count (SIZE_MAX would wrap to zero rows and write past the end)
// are refused before anything is allocated, for every setter and for fill.
TEST(dm_volatile_column, rows_beyond_what_a_column_file_counts_are_refused) {
    dm_volatile_table table;
    table.add_column(int_t, "i");
    table.add_column(double_t, "d");
    table.add_column(category_t, "c");
    struct refused_case {
        const char* name;
        std::function<void(size_t)> set;
    };
    const refused_case cases[] = {
        {"set_int", [&](size_t row) { table.get_column(0)->set_int(row, 1); }},
        {"set_double", [&](size_t row) { table.get_column(1)->set_double(row, 1.0); }},
        {"set_category", [&](size_t row) { table.get_column(2)->set_category(row, "x"); }},
        {"extend", [&](size_t row) { table.get_column(0)->extend(row); }},
        {"fill", [&](size_t row) { table.get_column(1)->fill(row); }},
    };
    for (const refused_case& c : cases) {
        // INT32_MAX is refused because a last row of 2147483647 means 2147483648 rows, one more
        // than a signed 32-bit count holds. The low 32 bits of 2^40 are all zero, so a narrowed
        // row number would pass for row 0.
        for (size_t row :
             {std::numeric_limits<size_t>::max(), size_t{INT32_MAX}, size_t{1} << 40}) {
            try {
                c.set(row);
                // Reached only when the call returned normally, so a setter that accepts the row
                // fails the test instead of passing unnoticed.
                ADD_FAILURE() << c.name << " accepted row " << row;
            } catch (const qel::dm::util::dm_exception& e) {
                EXPECT_EQ(e.last_code(), "DM_RPC_COLUMN_INDEX_IS_INVALID") << c.name;
            }
        }
    }
    // After all the refused calls no column may have gained a row, not even padding.
    for (size_t col = 0; col < 3; ++col) EXPECT_EQ(table.get_column(col)->get_row_num(), 0u);
}

}  // namespace
