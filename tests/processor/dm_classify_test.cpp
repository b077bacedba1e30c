// Grouping rows by key values: order of first occurrence, texts whose hashes collide, missing
// and NaN keys, the group tables of the classify accumulator, and a differential test of the
// group index against a plain search of the groups.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/accumulator/dm_basic_classify_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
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

// Sends every text to one hash value, so an index that uses it can tell two texts apart only by
// comparing the texts themselves.
uint64_t same_hash_for_all(std::string_view) {
    return 42;
}

// Numbers the rows with a fresh index in a single assign call. The result runs parallel to the row
// list, not to the table: out[i] is the group of rows[i], so a row listed twice gets two entries.
// key_types must follow the order of key_columns.
std::vector<uint32_t> groups_of(dm_engine_test_table& t, std::vector<size_t> key_columns,
                                std::vector<int> key_types, std::vector<size_t> rows,
                                dm_text_hash hash = nullptr) {
    auto table = t.open();
    dm_group_index index(key_columns, key_types, hash);
    std::vector<uint32_t> out(rows.size());
    index.assign(*table, rows.data(), rows.size(), out.data());
    return out;
}

// Each case pairs a choice of keys and a row list with group numbers worked out by hand. A key not
// met before takes the next number: for the texts a, b, a the first row opens group 0, the second
// opens group 1 and the third returns to 0.
TEST(dm_group_index_test, groups_keys_in_order_of_first_occurrence) {
    const double nan = std::nan("");
    dm_engine_test_table t(
        {{"c", category_t, {}, {}, {"a", "b", "a", "c", "b", "a"}},
         {"i", int_t, {1, std::nullopt, 1, 2, std::nullopt, 1}, {}, {}},
         {"r", double_t, {}, {0.0, missing_real, -0.0, nan, -missing_real, nan}, {}}});
    struct group_case {
        const char* what;
        std::vector<size_t> columns;
        std::vector<int> types;
        std::vector<size_t> rows;
        std::vector<uint32_t> groups;
    };
    // In the case with rows 5, 0, 3, 5 the pairs are (a, NaN), (a, 0), (c, NaN), (a, NaN). Row 5
    // is listed twice and still gets the groups 0 and 3, because a pair with a NaN part does not
    // equal even itself.
    const std::vector<group_case> cases = {
        {"texts a, b, a: two groups, a first", {0}, {category_t}, {0, 1, 2}, {0, 1, 0}},
        {"the row list's order decides", {0}, {category_t}, {3, 1, 0, 2, 4, 5}, {0, 1, 2, 2, 1, 2}},
        {"missing integers form one group", {1}, {int_t}, all_rows(6), {0, 1, 0, 2, 1, 0}},
        {"both missing reals one group, -0 equals 0, each NaN a group of its own",
         {2},
         {double_t},
         all_rows(6),
         {0, 1, 0, 2, 1, 3}},
        {"a NaN group comes where its row comes", {2}, {double_t}, {3, 0, 5, 2}, {0, 1, 2, 1}},
        {"two keys: the pair", {0, 1}, {category_t, int_t}, all_rows(6), {0, 1, 0, 2, 1, 0}},
        {"two keys: a NaN part keeps the pair apart",
         {0, 2},
         {category_t, double_t},
         {5, 0, 3, 5},
         {0, 1, 2, 3}},
        {"no key: one group", {}, {}, all_rows(6), {0, 0, 0, 0, 0, 0}},
    };
    for (const group_case& c : cases) {
        EXPECT_EQ(groups_of(t, c.columns, c.types, c.rows), c.groups) << c.what;
    }
}

// A grouping that relied on the hash alone would give 0, 0, 0, 0, 0 here. Both the index and the
// classifier must still find the three groups a, b and c.
TEST(dm_group_index_test, different_texts_with_equal_hashes_stay_apart) {
    dm_engine_test_table t({{"c", category_t, {}, {}, {"a", "b", "a", "c", "b"}}});
    EXPECT_EQ(groups_of(t, {0}, {category_t}, all_rows(5), &same_hash_for_all),
              (std::vector<uint32_t>{0, 1, 0, 2, 1}));
    dm_basic_classify_accumulator classifier({"c"}, &same_hash_for_all);
    auto table = t.open();
    classify_rows(*table, all_rows(5), {&classifier});
    std::vector<qel::dm::volatile_data::dm_volatile_table*> groups;
    classifier.get_groups(groups);
    ASSERT_EQ(groups.size(), 3u);
    // Groups come in order of first occurrence, so groups[1] is the one opened by row 1, whose key
    // is b.
    EXPECT_EQ(groups[1]->get_document_root()->to_string(), R"({"key_column_values":["b"]})"
                                                           "\n");
}

// The classifier groups as the index does: keys 1, NaN, 2, NaN, NaN are five groups, in that
// order; a NaN group's key value is null (JSON has no NaN) and its table holds its row's NaN.
TEST(dm_basic_classify_accumulator_test, each_nan_key_is_a_group_of_its_own) {
    const double nan = std::nan("");
    dm_engine_test_table t({{"k", double_t, {}, {1, nan, 2, nan, nan}, {}}});
    dm_basic_classify_accumulator classifier({"k"});
    auto table = t.open();
    classify_rows(*table, all_rows(5), {&classifier});
    std::vector<qel::dm::volatile_data::dm_volatile_table*> groups;
    classifier.get_groups(groups);
    ASSERT_EQ(groups.size(), 5u);
    // Groups 1, 3 and 4 have the same key text, so the loop also checks the source row and the
    // stored real of each group to tell them apart.
    const char* const keys[] = {"[1.0]", "[null]", "[2.0]", "[null]", "[null]"};
    const bool nan_key[] = {false, true, false, true, true};
    for (size_t g = 0; g < 5; ++g) {
        EXPECT_EQ(groups[g]->source_rows(), std::vector<uint64_t>{g}) << g;
        EXPECT_EQ(groups[g]->get_document_root()->to_string(),
                  std::string(R"({"key_column_values":)") + keys[g] + "}\n")
            << g;
        ASSERT_EQ(groups[g]->get_column(0)->reals().size(), 1u);
        EXPECT_EQ(std::isnan(groups[g]->get_column(0)->reals()[0]), nan_key[g]) << g;
    }
}

// Rows 0 and 2 share the key a, and row 1 has b. A group's table keeps all three columns, the key
// included, and counts its rows from 0, while source_rows says where they stood in the source: row
// 1 of group a is source row 2.
TEST(dm_basic_classify_accumulator_test, copies_each_groups_rows_and_keys) {
    dm_engine_test_table t({{"k", category_t, {}, {}, {"a", "b", "a"}},
                            {"n", int_t, {1, 2, std::nullopt}, {}, {}},
                            {"r", double_t, {}, {0.5, 1.5, 2.5}, {}}});
    dm_basic_classify_accumulator classifier({"k"});
    auto table = t.open();
    classify_rows(*table, all_rows(3), {&classifier});
    std::vector<qel::dm::volatile_data::dm_volatile_table*> groups;
    classifier.get_groups(groups);
    ASSERT_EQ(groups.size(), 2u);
    const auto& a = *groups[0];
    ASSERT_EQ(a.get_column_num(), 3u);
    EXPECT_EQ(a.get_column(1)->get_name(), "n");
    EXPECT_EQ(a.source_rows(), (std::vector<uint64_t>{0, 2}));
    int64_t v = 0;
    EXPECT_TRUE(a.get_column(1)->get_int(0, v));
    EXPECT_EQ(v, 1);
    // Source row 2 has no n, and the group's copy must keep it missing instead of giving it a
    // value.
    EXPECT_FALSE(a.get_column(1)->get_int(1, v));
    EXPECT_EQ(a.get_column(2)->reals(), (std::vector<double>{0.5, 2.5}));
    EXPECT_EQ(groups[1]->source_rows(), (std::vector<uint64_t>{1}));
    EXPECT_THROW(classifier.merge(classifier), qel::dm::util::dm_exception);
}

// The group index against a plain linear search of the groups made so far.
TEST(dm_group_index_test, matches_a_plain_search_of_the_groups) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 8; ++round) {
        const size_t n = 1 + random() % 2000;
        engine_column texts{"c", category_t, {}, {}, {}};
        engine_column ints{"i", int_t, {}, {}, {}};
        for (size_t r = 0; r < n; ++r) {
            texts.texts.push_back(std::string(1, static_cast<char>('a' + random() % 7)));
            const uint64_t k = random() % 9;
            // k runs from 0 to 8: 0 gives a missing cell, and the rest wrap to 0 to 3, so 4 and 8
            // both store 0 and 5 stores 1.
            ints.ints.push_back(k == 0 ? std::nullopt
                                       : std::optional<int64_t>(static_cast<int64_t>(k % 4)));
        }
        dm_engine_test_table t({texts, ints});
        std::vector<size_t> rows;
        for (size_t r = 0; r < n; ++r) {
            // Leaves out about a quarter of the rows. With the shuffle below, the list has gaps
            // and no order, and the numbering must follow the list and not the table.
            if (random() % 4 != 0) rows.push_back(r);
        }
        std::shuffle(rows.begin(), rows.end(), random);
        auto table = t.open();
        std::vector<std::pair<std::string, int64_t>> keys;
        std::vector<uint32_t> want;
        for (size_t row : rows) {
            std::string text;
            table->get_category_value(row, 0, text);
            int64_t v = 0;
            table->get_int(row, 1, v);
            size_t g = 0;
            while (g < keys.size() && keys[g] != std::make_pair(text, v)) ++g;
            // When the search runs off the end, g equals the old size, which is the very position
            // the new key takes.
            if (g == keys.size()) keys.emplace_back(text, v);
            want.push_back(static_cast<uint32_t>(g));
        }
        // Odd rounds make all texts collide, even rounds pass no hash function; the expected
        // groups are the same for both.
        const dm_text_hash hash = round % 2 ? &same_hash_for_all : nullptr;
        EXPECT_EQ(groups_of(t, {0, 1}, {category_t, int_t}, rows, hash), want);

        // The text alone, the rows given in pieces of any size to one index (a text's group,
        // once found, is looked up by its dictionary id).
        std::vector<std::string> seen;
        std::vector<uint32_t> want_by_text;
        for (size_t row : rows) {
            std::string text;
            table->get_category_value(row, 0, text);
            const size_t g = std::find(seen.begin(), seen.end(), text) - seen.begin();
            if (g == seen.size()) seen.push_back(text);
            want_by_text.push_back(static_cast<uint32_t>(g));
        }
        // One index serves all the pieces, so its groups must outlast an assign call: a text first
        // seen in one piece keeps its number in the later ones.
        dm_group_index by_text({0}, {category_t}, hash);
        std::vector<uint32_t> got(rows.size());
        for (size_t at = 0; at < rows.size();) {
            // At least 1, so that the loop moves on, and no more than the rows left. With 700 rows
            // and a first draw of 599, the first piece has 600 rows and the next at most 100.
            const size_t piece = std::min<size_t>(rows.size() - at, 1 + random() % 600);
            by_text.assign(*table, rows.data() + at, piece, got.data() + at);
            at += piece;
        }
        EXPECT_EQ(got, want_by_text);
        // The count covers all pieces together; for an empty row list it must be 0.
        EXPECT_EQ(by_text.group_num(), seen.size());
    }
}

}  // namespace
