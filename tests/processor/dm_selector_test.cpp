// The selector's rules on a small table (value sets, ranges, groups, row indexes, the order of the
// row list whatever the thread count), and a proxy's selected rows from the store: groups
// collected up the tree, row numbers translated through a derived table's index array, the
// condition columns and the window.
#include "qel/dm/processor/selector/dm_selector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/selector/dm_selector_text.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using namespace processor;
using namespace processor::selector;
using manager = persistent::dm_persistent_data_manager;
using rows_t = std::vector<size_t>;

// The fold over the comma pushes the arguments from left to right, so the list keeps the order of
// the call, and that order decides which condition a row meets first. Each pointer is taken by
// value and moved in, because a braced initializer list would have to copy the unique pointers.
// With no arguments the list is empty.
template <typename... T>
dm_selector_condition_list list_of(std::unique_ptr<T>... conditions) {
    dm_selector_condition_list out;
    (out.push_back(std::move(conditions)), ...);
    return out;
}

// An absent bound is never set on the condition, so the range stays open on that side; with both
// absent it has no bounds at all.
std::unique_ptr<dm_column_value_range> range(size_t col, std::optional<double> lower,
                                             std::optional<double> upper) {
    auto r = std::make_unique<dm_column_value_range>(col);
    if (lower) r->set_lower_bound(*lower);
    if (upper) r->set_upper_bound(*upper);
    return r;
}

// The element type of the vector picks the kind of value set. The kind is not tied to the column's
// type here: a text set on an integer column is a valid condition that matches nothing.
std::unique_ptr<dm_column_value_in> ints(size_t col, std::vector<int64_t> v) {
    return std::make_unique<dm_column_value_in>(col, std::move(v));
}

std::unique_ptr<dm_column_value_in> texts(size_t col, std::vector<std::string> v) {
    return std::make_unique<dm_column_value_in>(col, std::move(v));
}

std::unique_ptr<dm_column_value_in> reals(size_t col, std::vector<double> v) {
    return std::make_unique<dm_column_value_in>(col, std::move(v));
}

class dm_selector_test : public ::testing::Test {
  protected:
    // The thread limit is set through a free function and outlives the test that raised it, so it
    // goes back to 1 for whatever runs next.
    void TearDown() override { set_parallel_max_num(1); }

    // a: 1 2 3 4 5 missing; b: x y x z y x; r: 0.5 2 missing 2 -1 NaN
    dm_engine_test_table table_{{
        {"a", table::int_t, {1, 2, 3, 4, 5, std::nullopt}, {}, {}},
        {"b", table::category_t, {}, {}, {"x", "y", "x", "z", "y", "x"}},
        {"r",
         table::double_t,
         {},
         {0.5, 2.0, missing_real, 2.0, -1.0, std::numeric_limits<double>::quiet_NaN()},
         {}},
    }};
};

// The top-level list holds alternatives, while the children of a group must all match. In the
// range cases a cell drops out when it is above the upper or below the lower bound; NaN compares
// false both ways and so stays in, which is why row 5 is expected for 0.0 to 1.0.
TEST_F(dm_selector_test, rows_match_the_stored_conditions) {
    struct selector_case {
        const char* what;
        // A factory rather than a list: the conditions are held by unique pointers and cannot be
        // copied, neither into the table of cases nor for the repeated runs.
        std::function<dm_selector_condition_list()> conditions;
        rows_t list;
        rows_t expected;
    };
    const rows_t all = {0, 1, 2, 3, 4, 5};
    const std::vector<selector_case> cases = {
        {"no condition selects nothing", [] { return dm_selector_condition_list(); }, all, {}},
        {"lower bound 3 on integers; a missing cell is not selected",
         [] { return list_of(range(0, 3.0, std::nullopt)); },
         all,
         {2, 3, 4}},
        {"both bounds are inclusive", [] { return list_of(range(0, 2.0, 4.0)); }, all, {1, 2, 3}},
        {"a range on reals: missing never, NaN always",
         [] { return list_of(range(2, 0.0, 1.0)); },
         all,
         {0, 5}},
        {"a range on a category column selects nothing",
         [] { return list_of(range(1, std::nullopt, std::nullopt)); },
         all,
         {}},
        {"two groups: the union",
         [] {
             // a = 1 holds in row 0 and b = y in rows 1 and 4. The rows come out by their place in
             // the list, not group after group.
             dm_selector_condition_list g1, g2;
             g1.push_back(ints(0, {1}));
             g2.push_back(texts(1, {"y"}));
             return list_of(std::make_unique<dm_column_selectors>(std::move(g1)),
                            std::make_unique<dm_column_selectors>(std::move(g2)));
         },
         all,
         {0, 1, 4}},
        {"one group: the intersection",
         [] {
             // a in 1 to 3 gives rows 0, 1 and 2, and b = x gives rows 0, 2 and 5; rows 0 and 2
             // are in both.
             dm_selector_condition_list g;
             g.push_back(ints(0, {1, 2, 3}));
             g.push_back(texts(1, {"x"}));
             return list_of(std::make_unique<dm_column_selectors>(std::move(g)));
         },
         all,
         {0, 2}},
        {"an empty group selects every row",
         [] {
             // With no child to fail, the group matches whatever the row holds. This is the
             // opposite of an empty top-level list, which offers no alternative and selects
             // nothing.
             return list_of(std::make_unique<dm_column_selectors>(dm_selector_condition_list()));
         },
         {5, 3, 1},
         {5, 3, 1}},
        {"value sets on reals: NaN equals nothing, missing never matches",
         [] {
             // Rows 1 and 3 hold 2.0. The set also names what rows 5 and 2 hold, NaN and the
             // missing marker, and neither row may come out.
             return list_of(
                 reals(2, {2.0, std::numeric_limits<double>::quiet_NaN(), missing_real}));
         },
         all,
         {1, 3}},
        {"the value that a missing integer holds is not selected",
         [] {
             // The 5 finds row 4. The other value is the lowest 32-bit integer, which the missing
             // cell in row 5 holds, so a bare comparison of cells would add row 5 to the result.
             return list_of(ints(0, {5, -2147483648}));
         },
         all,
         {4}},
        {"a value set of the wrong kind selects nothing",
         [] { return list_of(texts(0, {"1"})); },
         all,
         {}},
        {"row indexes: view rows, in the list's order",
         [] {
             // Row 9 is in neither the list nor the table; it matches nothing and causes no
             // failure.
             return list_of(std::make_unique<dm_row_index>(rows_t{4, 0, 9}));
         },
         {4, 3, 2, 1, 0},
         {4, 0}},
        {"the list's order and repeated rows are kept",
         [] {
             // Taken in turn, rows 5, 0 and 3 hold x, x and z, row 1 holds y and drops out, and
             // row 5 comes again. With several threads this holds only if their partial results
             // are joined in the order of the list.
             return list_of(texts(1, {"x", "z"}));
         },
         {5, 0, 3, 1, 5},
         {5, 0, 3, 5}},
    };
    for (const auto& c : cases) {
        for (size_t threads : {1, 2, 4}) {
            set_parallel_max_num(threads);
            dm_selector_condition_list conditions = c.conditions();
            // The 42 is a leftover that select must replace; appending, or leaving the vector
            // alone when nothing matches, would let it show in the comparison.
            rows_t selected{42};
            dm_selector(table_.opener()).select(conditions, c.list, selected);
            EXPECT_EQ(selected, c.expected) << c.what << ", threads " << threads;
        }
    }
}

TEST_F(dm_selector_test, a_condition_on_a_missing_column_fails_when_a_row_reaches_it) {
    rows_t selected;
    // The first group selects every row: the second is never reached.
    dm_selector_condition_list reached_never =
        list_of(std::make_unique<dm_column_selectors>(dm_selector_condition_list()), ints(9, {1}));
    // Conditions are tried in list order and the first match settles the row, so column 9 is never
    // looked up. Checking the columns before the scan would break this.
    dm_selector(table_.opener()).select(reached_never, {0, 1}, selected);
    EXPECT_EQ(selected, (rows_t{0, 1}));
    // Row 0 has a = 1 and is settled by the first condition. Row 1 has a = 2, goes on to the
    // second and fails there, and that fails the whole selection although row 0 matched.
    dm_selector_condition_list reached = list_of(ints(0, {1}), ints(9, {1}));
    EXPECT_EQ(failure_of([&] {
                  dm_selector(table_.opener()).select(reached, {0, 1}, selected);
              }),
              "DM_RPC_COLUMN_INDEX_IS_INVALID column index=9");
}

TEST_F(dm_selector_test, row_indexes_translate_to_positions_and_refer_to_no_column) {
    dm_row_index index({7, 9});
    // Row 7 stands at position 1 of the list; row 9 is not in it and is dropped, leaving one
    // entry.
    index.translate_rows({5, 7, 8});
    EXPECT_EQ(index.get_rows(), (rows_t{1}));
    EXPECT_FALSE(index.refers_to_column(0));

    dm_selector_condition_list children;
    children.push_back(std::make_unique<dm_row_index>(rows_t{3}));
    children.push_back(ints(2, {1}));
    dm_column_selectors group(std::move(children));
    // A group refers to a column as soon as one child does: here the value set on column 2, while
    // the row index contributes none.
    EXPECT_TRUE(group.refers_to_column(2));
    EXPECT_FALSE(group.refers_to_column(0));
    group.translate_rows({0, 3});  // reaches the child row index
    // Row 3 is at position 1 of the list 0, 3. The cast relies on the first child having been
    // built as a row index above.
    EXPECT_EQ(static_cast<const dm_row_index&>(*group.get_conditions()[0]).get_rows(), (rows_t{1}));
}

// Writes the condition through the document tree. The tests take this text as the reference that
// the direct writer and reader must agree with.
std::string document_text(const dm_condition& condition) {
    util::dm_assoc_data document;
    condition.serialize(*document.get_root());
    return document.to_string();
}

TEST(dm_selector_text, written_as_the_document_model_writes) {
    dm_selector_condition_list children;
    // The last number is the largest signed 64-bit value.
    children.push_back(std::make_unique<dm_row_index>(rows_t{3, 0, 9223372036854775807u}));
    children.push_back(ints(2, {-1, 5}));
    children.push_back(std::make_unique<dm_row_index>(rows_t{}));
    children.push_back(range(1, 2.5, std::nullopt));
    // The first text contains a quote and something that looks like a row list, so it must be
    // escaped and must not be taken for one; the second is empty.
    children.push_back(texts(0, {"a\"rows\":[1]", ""}));
    const dm_column_selectors group(std::move(children));
    EXPECT_EQ(write_selection_text(group), document_text(group));
    const dm_row_index alone({7});
    EXPECT_EQ(write_selection_text(alone), document_text(alone));
    // Lists much longer than the writer's block, numbers of every width.
    for (const size_t length : {size_t{3000}, size_t{20000}}) {
        rows_t rows;
        uint64_t power = 1;
        for (size_t k = 0; k < length; ++k) {
            // The power runs from 1 to 10^18 and starts again every 19 steps, so it stays within
            // 64 bits. The numbers grow with it: k = 0 gives 0, k = 1 gives 1 + 5 = 6, k = 2 gives
            // 22 + 50 = 72, and so on up to eighteen digits.
            power = k % 19 == 0 ? 1 : power * 10;
            rows.push_back(static_cast<size_t>((k * 2654435761u) % power + power / 2));
        }
        const dm_row_index long_list(std::move(rows));
        EXPECT_EQ(write_selection_text(long_list), document_text(long_list)) << length;
        // The way back: the text is read by the direct reader, and the result is written through
        // the document tree.
        EXPECT_EQ(document_text(*read_condition_text(write_selection_text(long_list))),
                  document_text(long_list))
            << length;
    }
}

TEST(dm_selector_text, read_as_the_document_model_reads) {
    // Each text is read both ways: the same condition, or the same failure.
    const char* const texts[] = {
        R"({"conditions":[{"rows":[3,0,12],"type":121},{"rows":[],"type":121}],"type":100})",
        R"({"rows":[9223372036854775806],"type":121})",            // a number like a marker
        R"({"rows":[18446744073709551614],"type":121})",           // beyond the signed range
        R"({"rows":[9223372036854775808,1],"type":121})",          // beyond the signed range
        R"({"rows": [1, 2],"type":121,"x":{"rows":[5]}})",         // blanks; a list elsewhere
        R"({"type":100,"conditions":[{"type":121}],"rows":[7]})",  // the list is not the child's
        R"({"rows":[1],"rows":[2],"type":121})",                   // a repeated key: the last
        R"({"rows":[01],"type":121})",
        R"({"rows":[1,,2],"type":121})",
        R"({"rows":[1,-2],"type":121})",
        R"({"rows":[1.5],"type":121})",
        R"({"rows":[99999999999999999999999],"type":121})",
        R"({"rows":[1000000000000000000,5],"type":121})",  // 19 digits, in the signed range
        R"({"rows":[9999999999999999999],"type":121})",    // 19 digits, beyond it
        R"({"rows":[10000000000000000000],"type":121})",   // 20 digits
        R"({"rows":[00000000000000000001],"type":121})",   // 20 digits, leading zeros
        R"({"rows":[1,2)",
        R"(/* "rows":[4] */ {"rows":[6],"type":121})",
        R"({"conditions":[{"svals":[""rows":[1]"],"value":{"column_index":0,"dvals":[],
            "ivals":[],"svals":["x"]},"type":111},{"rows":[2],"type":121}],"type":100})",
        R"({"conditions":[{"conditions":[{"rows":[4,5],"type":121}],"type":100},
            {"rows":[6],"type":121}],"type":100})",
    };
    for (const char* text : texts) {
        std::string expected, actual;
        try {
            expected = document_text(*dm_condition::deserialize(text));
        } catch (const std::exception& e) {
            // A failure becomes a text of its own, so one comparison covers both outcomes: a text
            // refused by one reader and accepted by the other differs, and so do two different
            // messages.
            expected = std::string("failure ") + e.what();
        }
        try {
            actual = document_text(*read_condition_text(text));
        } catch (const std::exception& e) {
            actual = std::string("failure ") + e.what();
        }
        EXPECT_EQ(actual, expected) << text;
    }
    // Long lists round trip, and written texts are read the fast way.
    rows_t rows(100000);
    // The numbers fall from 300000 to 200001, all distinct, so a lost, repeated or reordered entry
    // shows.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() * 3 - i;
    dm_selector_condition_list children;
    // Passed as a copy, since the rows are compared with what is read back.
    children.push_back(std::make_unique<dm_row_index>(rows));
    children.push_back(std::make_unique<dm_row_index>(rows_t{1, 2}));
    const dm_column_selectors group(std::move(children));
    // The capture has to exist before the read. A "read in full" message in it would mean that the
    // reader fell back to the slower way, which the equal results alone would not reveal.
    dm_log_capture log;
    auto back = read_condition_text(write_selection_text(group));
    // A reference into the condition that back owns, so back must stay alive for the checks below.
    const auto& read = static_cast<const dm_column_selectors&>(*back).get_conditions();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(static_cast<const dm_row_index&>(*read[0]).get_rows(), rows);
    EXPECT_EQ(static_cast<const dm_row_index&>(*read[1]).get_rows(), (rows_t{1, 2}));
    EXPECT_EQ(log.text().find("read in full"), std::string::npos) << log.text();
}

// P is a proxy on T (5 rows, n = 0..4, c = a b a b a); Q, a child of P, is on D, derived from T
// with the index array 4, 2, 0; C is a child of P on T.
class dm_selected_rows_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store is opened on a file in the test's own directory, and this has to come before
        // the first store call.
        manager::initialize(dir_.file("persistent_data.db"));
        const std::string t =
            dir_.write("t.kcf", make_kcf_file({{"n", 2, {0, 1, 2, 3, 4}, {}, {}},
                                               {"c", 1, {0, 1, 0, 1, 0}, {}, {"a", "b"}}}));
        // D's cells repeat rows 4, 2 and 0 of T: n is 4, 2, 0, and c is a in each of them.
        const std::string d = dir_.write(
            "d.kcf",
            make_kcf_file({{"n", 2, {4, 2, 0}, {}, {}}, {"c", 1, {0, 0, 0}, {}, {"a", "b"}}}));
        manager::store_table_data("T", t, 10, true);
        manager::store_table_data_with_index("D", d, {4, 2, 0});
        // This call fills in p_, which the next two pass as the parent, so P must be stored first.
        manager::store_table_data_proxy("s", "c", "T", p_);
        manager::store_table_data_proxy("s", "c", "D", p_, q_);
        manager::store_child_proxy("s", "c", p_, c_);
    }

    // The conditions of one call form one group and must all match; a further call for the same
    // proxy adds another group, an alternative to those already stored.
    static void select(const std::string& proxy, dm_selector_condition_list conditions) {
        store_condition(proxy, persistent::DM_CONDITION_TYPE_SELECTION,
                        dm_column_selectors(std::move(conditions)));
    }

    rows_t selected(const std::string& proxy, const rows_t& columns = {},
                    dm_result_range range = dm_result_range()) {
        // As above, the leftover 42 must be gone even when nothing is selected.
        rows_t rows{42};
        get_selected_rows(proxy, range, columns, rows);
        return rows;
    }

    dm_test_temp_dir dir_;
    std::string p_, q_, c_;
};

TEST_F(dm_selected_rows_test, groups_of_the_tree_select_rows_of_each_proxy) {
    // Without a stored group nothing is selected, rather than every row.
    EXPECT_EQ(selected(p_), rows_t{});
    // P selects the source rows 2 and 4 (as select_data_by stores them) and n = 1.
    select(p_, list_of(std::make_unique<dm_row_index>(rows_t{2, 4})));
    select(p_, list_of(ints(0, {1})));
    // The rows ascend by number, whichever group selected them: row 1 comes from the group stored
    // second.
    EXPECT_EQ(selected(p_), (rows_t{1, 2, 4}));
    // Q's rows 0 and 1 are the source rows 4 and 2; its n = 1 is nowhere.
    EXPECT_EQ(selected(q_), (rows_t{0, 1}));
    EXPECT_EQ(selected(c_), (rows_t{1, 2, 4}));

    // The child's own group adds to the inherited ones.
    select(c_, list_of(texts(1, {"a"}), ints(0, {0})));
    // The new group needs c = a, rows 0, 2 and 4, and n = 0, row 0; it adds just row 0 to the
    // inherited three.
    EXPECT_EQ(selected(c_), (rows_t{0, 1, 2, 4}));
    EXPECT_EQ(selected(p_), (rows_t{1, 2, 4}));

    // Only the groups that refer to every condition column take part.
    EXPECT_EQ(selected(c_, {0}), (rows_t{0, 1}));
    // Only the child's own group refers to both columns. P's group on n lacks column 1, and its
    // row index refers to no column.
    EXPECT_EQ(selected(c_, {0, 1}), (rows_t{0}));
    EXPECT_EQ(selected(c_, {1}), (rows_t{0}));
    // P has groups, but none refers to column 1, so nothing is left to select by.
    EXPECT_EQ(selected(p_, {1}), rows_t{});

    // A window of the selected rows.
    dm_result_range window;
    // The window counts selected rows from 0, not table rows: of 0, 1, 2, 4 it skips one and takes
    // two.
    window.set_start_row_seq(1);
    window.set_max_row_num(2);
    EXPECT_EQ(selected(c_, {}, window), (rows_t{1, 2}));
    // Four rows are selected, so a start of 4 is just past the end and gives an empty result, not
    // a failure.
    window.set_start_row_seq(4);
    EXPECT_EQ(selected(c_, {}, window), rows_t{});

    // Clearing the child's own groups leaves the parent's in effect.
    manager::delete_conditions(c_, persistent::DM_CONDITION_TYPE_SELECTION);
    EXPECT_EQ(selected(c_), (rows_t{1, 2, 4}));
}

}  // namespace
}  // namespace qel::dm::test
