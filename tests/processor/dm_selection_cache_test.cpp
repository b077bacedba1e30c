// Selected rows kept in memory: on random tables and proxy trees (a parent's groups select rows of
// its children; a table with an index array, whose stored source rows are translated), under
// random sequences of replaced filters, sort keys and selection groups (value sets, ranges, row
// indexes, several groups and several conditions per group), every answer of get_selected_rows,
// get_selected_row_count and get_shared_selected_rows, windows and condition columns included,
// equals the one of a plain implementation written here: the groups read back up the tree with
// the document model, row numbers translated by a first-position search, and a loop over the row
// list that applies each group's rule cell by cell; counts are asked before and after the rows
// (a count alone is kept without its list). The same runs with the cache off, with a small bound,
// and with the conditions changed by another process while a selection is kept.
//
// The other process is this test program itself, started with --gtest_filter on the
// dm_selection_cache_child test and --dm_role=...; without those arguments that test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_list_cache.h"
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/processor/sorter/dm_sorter.h"
#include "qel/dm/table/dm_column_type.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_child_arguments.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using namespace std::chrono_literals;
using namespace processor;
using namespace processor::selector;
using manager = persistent::dm_persistent_data_manager;
using rows_t = std::vector<size_t>;

// Marks a missing cell of the int column. plain_match takes a false return from get_int as no
// match, so such a row fails value sets and ranges alike.
constexpr int32_t k_missing_int = std::numeric_limits<int32_t>::min();

// The bound is set through a static call and outlives a test. Resetting it in a destructor also
// covers a test that returns early after a fatal failure.
class cache_guard {
  public:
    ~cache_guard() { row_list_cache::set_max_bytes(0); }
};

template <typename T>
void replace_with(const std::string& proxy, int64_t kind, std::vector<std::unique_ptr<T>> list) {
    // The raw pointers borrow from list, which is destroyed when this function returns, so they
    // serve for this one call only. An empty list leaves the proxy with no conditions of that
    // kind.
    std::vector<const dm_condition*> raw;
    for (const auto& c : list) raw.push_back(c.get());
    replace_conditions(proxy, kind, raw);
}

// ---- the plain selection --------------------------------------------------------------------

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
    // Equality is exact, for doubles too. That works because the drawn values and the finite cells
    // of column r are both quarters, such as 7.25, which a double holds without rounding.
    for (const T& x : list) {
        if (x == v) return true;
    }
    return false;
}

// Decides one row for one condition, calling itself for the members of a group. The type id picks
// the static_cast, so each number here has to stay paired with its class.
bool plain_match(const dm_selector_condition& c, table::dm_table& t, size_t row) {
    switch (c.type_id()) {
        case 100:
            // Conditions inside a group are joined by "and": the first that fails rejects the row.
            // A group without conditions would accept every row.
            for (const auto& child : static_cast<const dm_column_selectors&>(c).get_conditions()) {
                if (!plain_match(*child, t, row)) return false;
            }
            return true;
        case 121:
            // Compares with table row numbers, so plain_translate has to have run on the condition
            // first; what is stored are source row numbers.
            return contains(static_cast<const dm_row_index&>(c).get_rows(), row);
        case 111: {
            const auto& in = static_cast<const dm_column_value_in&>(c);
            const size_t col = c.get_column_index();
            const int type = t.get_column_type(col);
            // The column's type, not the condition, chooses the list to search, so a condition
            // whose values are of another type finds nothing here.
            if (type == table::int_t) {
                int64_t v = 0;
                return t.get_int(row, col, v) && contains(in.get_ivals(), v);
            }
            if (type == table::double_t) {
                double v = 0;
                return t.get_double(row, col, v) && contains(in.get_dvals(), v);
            }
            std::string s;
            // The type test stands first, so get_category_value is called for category columns
            // only; any other type ends as no match.
            return type == table::category_t && t.get_category_value(row, col, s) &&
                   contains(in.get_svals(), s);
        }
        case 110: {
            const auto& range = static_cast<const dm_column_value_range&>(c);
            const size_t col = c.get_column_index();
            const int type = t.get_column_type(col);
            double v = 0;
            if (type == table::int_t) {
                int64_t i = 0;
                if (!t.get_int(row, col, i)) return false;
                // Widened to double so that one comparison serves both column types; the ints in
                // these tables are far below the size where a double loses whole numbers.
                v = static_cast<double>(i);
            } else if (type == table::double_t) {
                if (!t.get_double(row, col, v)) return false;
            } else {
                return false;
            }
            // Both bounds are inclusive and an absent one excludes nothing. With a lower bound of
            // 5 and no upper bound, 5 passes and 4.75 fails; with neither bound every cell that
            // has a value passes.
            return !(range.has_upper_bound() && v > range.get_upper_bound()) &&
                   !(range.has_lower_bound() && v < range.get_lower_bound());
        }
    }
    ADD_FAILURE() << "unknown type " << c.type_id();
    return false;
}

// Replaces each stored row number of the group's dm_row_index children by its first position in
// source_rows (dropped when absent).
void plain_translate(dm_selector_condition& c, const rows_t& source_rows) {
    if (auto* index = dynamic_cast<dm_row_index*>(&c)) {
        rows_t positions;
        for (size_t r : index->get_rows()) {
            // With source_rows {40, 2, 7}, stored rows {7, 5, 40} become {2, 0}: the stored order
            // is kept and 5 is dropped. The break keeps a source row that occurs twice from giving
            // two positions.
            for (size_t k = 0; k < source_rows.size(); ++k) {
                if (source_rows[k] == r) {
                    positions.push_back(k);
                    break;
                }
            }
        }
        // Set only after the loop, which is still walking get_rows() until then.
        index->set_rows(positions);
    } else if (auto* group = dynamic_cast<dm_column_selectors*>(&c)) {
        // Row indexes may sit inside a group, so the search goes down into it. Value sets and
        // ranges hold no row numbers and match neither branch.
        for (const auto& child : group->get_conditions()) plain_translate(*child, source_rows);
    }
}

// The row list from the engines (bypassing every kept copy), then the groups up the tree applied
// to it row by row.
rows_t plain_selected(const std::string& proxy, const rows_t& columns) {
    // Everything is loaded afresh on each call, so the result follows the stored conditions as
    // they are now, including those written by another process.
    filter::dm_filter_condition_list filters;
    sorter::dm_sort_condition_list keys;
    load_filter_conditions(proxy, filters);
    load_sort_conditions(proxy, keys);
    rows_t list;
    filter::dm_filter(proxy).filter(filters, list);
    if (!keys.empty()) sorter::dm_sorter(proxy).sort(keys, list);

    std::vector<std::unique_ptr<dm_condition>> groups;
    std::string current = proxy;
    // Gathers the proxy's own groups, then its parent's, and so on until a proxy has no parent.
    // For leaf_ that is leaf_, child_, root_.
    for (;;) {
        std::vector<std::string> texts;
        manager::load_condition_texts(current, {persistent::DM_CONDITION_TYPE_SELECTION}, texts);
        for (const std::string& text : texts) groups.push_back(dm_condition::deserialize(text));
        std::string parent;
        if (!manager::load_proxy_parent_proxy_id(current, parent)) break;
        current = parent;
    }
    std::string table_id;
    manager::load_table_id_of_proxy(proxy, table_id);
    dm_ref_table table(table_id);
    rows_t source_rows;
    manager::load_table_index(table_id, source_rows);
    // A table without an index is its own source, so row k maps to k. Translation then changes no
    // valid number but still drops those past the end, such as 2005 in a table of 2000 rows.
    if (source_rows.empty()) {
        for (size_t r = 0; r < table.get_row_num(); ++r) source_rows.push_back(r);
    }
    std::vector<dm_selector_condition*> retained;
    for (const auto& g : groups) {
        // The cast to a reference throws if a stored text turns out not to be a selector
        // condition, instead of passing a null pointer on.
        auto& group = dynamic_cast<dm_selector_condition&>(*g);
        plain_translate(group, source_rows);
        // A group counts only if it refers to every requested column: for columns {0, 2} a group
        // on column 0 alone is left out. An empty column list retains all groups.
        bool refers = true;
        for (size_t column : columns) refers = refers && group.refers_to_column(column);
        if (refers) retained.push_back(&group);
    }
    rows_t selected;
    // Groups are joined by "or", and the break keeps a row that fits several of them from being
    // listed twice. Walking list keeps the filtered and sorted order. Without a retained group
    // nothing is selected, rather than everything.
    for (size_t row : list) {
        for (dm_selector_condition* group : retained) {
            if (plain_match(*group, table, row)) {
                selected.push_back(row);
                break;
            }
        }
    }
    return selected;
}

// ---- random tables, trees and conditions ----------------------------------------------------

constexpr size_t k_rows = 2000;
// Fewer rows than the source table, so many stored source rows have no counterpart in the derived
// table and must be dropped in translation.
constexpr size_t k_index_rows = 700;

class dm_selection_cache_test : public ::testing::Test {
  protected:
    void SetUp() override {
        manager::initialize(db_);
        std::vector<int32_t> n(k_rows), c(k_rows);
        std::vector<double> r(k_rows);
        for (size_t i = 0; i < k_rows; ++i) {
            n[i] = random_() % 30 == 0 ? k_missing_int : static_cast<int32_t>(random_() % 40);
            r[i] = random_() % 25 == 0 ? std::numeric_limits<double>::infinity()
                                       : static_cast<double>(random_() % 200) / 4.0;
            // Codes stay within 0 to 3 because the column is written with four labels, "w" to "z".
            c[i] = static_cast<int32_t>(random_() % 4);
        }
        const std::string path = dir_.write(
            "t.kcf",
            make_kcf_file(
                {{"n", 2, n, {}, {}}, {"r", 3, {}, r, {}}, {"c", 1, c, {}, {"w", "x", "y", "z"}}}));
        manager::store_table_data("table-1", path, persistent::DM_DATASOURCE_TYPE_KCF, true);
        // Each call fills in the id of the new proxy, which the next call takes as its parent, so
        // the three have to run in this order to build root_, child_, leaf_.
        manager::store_table_data_proxy("s", "client", "table-1", root_);
        manager::store_child_proxy("s", "client", root_, child_);
        manager::store_child_proxy("s", "client", child_, leaf_);

        // A derived table: its rows are some rows of t (the index array, shuffled).
        rows_t index(k_rows);
        for (size_t i = 0; i < k_rows; ++i) index[i] = i;
        // Shuffling all row numbers and then cutting the list gives 700 distinct source rows in no
        // particular order, so a position in the derived table says nothing about the source row.
        std::shuffle(index.begin(), index.end(), random_);
        index.resize(k_index_rows);
        std::vector<int32_t> dn(k_index_rows), dc(k_index_rows);
        std::vector<double> dr(k_index_rows);
        for (size_t i = 0; i < k_index_rows; ++i) {
            // Row i of the derived table copies row index[i] of t; the same index is stored with
            // the table below, and plain_selected reads it back for the translation.
            dn[i] = n[index[i]];
            dr[i] = r[index[i]];
            dc[i] = c[index[i]];
        }
        const std::string derived =
            dir_.write("d.kcf", make_kcf_file({{"n", 2, dn, {}, {}},
                                               {"r", 3, {}, dr, {}},
                                               {"c", 1, dc, {}, {"w", "x", "y", "z"}}}));
        manager::store_table_data_with_index("table-d", derived, index);
        manager::store_table_data_proxy("s", "client", "table-d", derived_);
        manager::store_child_proxy("s", "client", derived_, derived_child_);
    }

    // Returns pointers to the members rather than copies because random_condition recognizes the
    // derived proxies by address; an equal string held elsewhere would not be taken for one.
    const std::vector<const std::string*> proxies() const {
        return {&root_, &child_, &leaf_, &derived_, &derived_child_};
    }
    const std::string& any_proxy() { return *proxies().at(random_() % proxies().size()); }

    // Four of the six draws give one value or range condition each and the other two a row index,
    // so about a third of the conditions need row numbers translated.
    std::unique_ptr<dm_selector_condition> random_condition(const std::string& proxy) {
        switch (random_() % 6) {
            case 0: {
                std::vector<int64_t> values;
                // Column n holds 0 to 39, and values such as 40 and 41 match no row. The loop may
                // also run zero times, which gives an empty value set that selects nothing.
                for (size_t k = random_() % 5; k-- > 0;) values.push_back(random_() % 44 - 2);
                if (random_() % 4 == 0) {  // enough values for a bitmap of them
                    for (int64_t v = 0; v < 12; ++v) values.push_back(v * 3);
                }
                return std::make_unique<dm_column_value_in>(size_t{0}, values);
            }
            case 1: {
                auto range = std::make_unique<dm_column_value_range>(size_t{random_() % 2});
                // Subtracting 5.0 turns the unsigned draw into a double first, so 2 gives -3
                // instead of wrapping round. The bounds are drawn independently: either may be
                // absent, and a lower bound above the upper one is a range that matches no row.
                if (random_() % 3 != 0) range->set_lower_bound(std::ceil(random_() % 50 - 5.0));
                if (random_() % 3 != 0) range->set_upper_bound(std::floor(random_() % 50 + 0.0));
                return range;
            }
            case 2: {
                std::vector<double> values;
                for (size_t k = random_() % 4; k-- > 0;) {
                    // Uses the same steps of a quarter as column r, since otherwise the exact
                    // comparison would hardly ever find a cell.
                    values.push_back(static_cast<double>(random_() % 200) / 4.0);
                }
                return std::make_unique<dm_column_value_in>(size_t{1}, values);
            }
            case 3: {
                std::vector<std::string> values;
                // The label "v" does not occur in the column, so some sets name a category the
                // table lacks.
                for (size_t k = random_() % 3; k-- > 0;) values.push_back({"wxyzv"[random_() % 5]});
                return std::make_unique<dm_column_value_in>(size_t{2}, values);
            }
            default: {
                // Source row numbers, as select_data_by stores them (some beyond the table).
                const bool derived = &proxy == &derived_ || &proxy == &derived_child_;
                rows_t rows;
                // One list in three has 400 entries and the rest have 0 to 19, drawn with repeats,
                // so long, empty and duplicate lists all reach the translation.
                const size_t count = random_() % 3 == 0 ? 400 : random_() % 20;
                for (size_t k = 0; k < count; ++k) rows.push_back(random_() % (k_rows + 10));
                // Row lists are otherwise in random order; sorting half of those for the derived
                // table exercises the translation with ordered input as well.
                if (derived && random_() % 2 == 0) std::sort(rows.begin(), rows.end());
                return std::make_unique<dm_row_index>(rows);
            }
        }
    }
    std::unique_ptr<dm_column_selectors> random_group(const std::string& proxy) {
        dm_selector_condition_list children;
        // One to three conditions, so a stored group is not empty and plain_match has to find all
        // of them true.
        for (size_t k = 1 + random_() % 3; k-- > 0;) children.push_back(random_condition(proxy));
        return std::make_unique<dm_column_selectors>(std::move(children));
    }
    std::unique_ptr<filter::dm_filter_condition> random_filter() {
        using namespace filter;
        const int64_t v = static_cast<int64_t>(random_() % 40);
        // One operator per column: at least v on n, less than v on r, and not equal to a label on
        // c, where v % 4 picks one of the four labels.
        switch (random_() % 3) {
            case 0:
                return std::make_unique<dm_gteq>(size_t{0}, v);
            case 1:
                return std::make_unique<dm_lt>(size_t{1}, static_cast<double>(v));
            default:
                return std::make_unique<dm_noteq>(size_t{2}, std::string(1, "wxyz"[v % 4]));
        }
    }

    // Replaces one proxy's filters, sort keys or selection groups (sometimes by none), or adds a
    // group as select_data_by does.
    void change_something() {
        const std::string& proxy = any_proxy();
        // 0 to 2 new conditions; with 0 the replacing cases below simply clear that kind for the
        // proxy.
        const size_t count = random_() % 3;
        switch (random_() % 5) {
            case 0: {
                std::vector<std::unique_ptr<sorter::dm_sort_condition>> keys;
                for (size_t i = 0; i < count; ++i) {
                    const size_t column = random_() % 3;
                    if (random_() % 2 == 0) {
                        keys.push_back(std::make_unique<sorter::dm_asc>(column));
                    } else {
                        keys.push_back(std::make_unique<sorter::dm_dsc>(column));
                    }
                }
                replace_with(proxy, persistent::DM_CONDITION_TYPE_SORT, std::move(keys));
                break;
            }
            case 1: {
                std::vector<std::unique_ptr<filter::dm_filter_condition>> filters;
                for (size_t i = 0; i < count; ++i) filters.push_back(random_filter());
                replace_with(proxy, persistent::DM_CONDITION_TYPE_FILTER, std::move(filters));
                break;
            }
            case 2: {
                std::vector<std::unique_ptr<dm_column_selectors>> groups;
                for (size_t i = 0; i < count; ++i) groups.push_back(random_group(proxy));
                replace_with(proxy, persistent::DM_CONDITION_TYPE_SELECTION, std::move(groups));
                break;
            }
            default:
                // Adds to the groups already stored, whereas case 2 discards them. The default
                // takes two draws in five, so groups pile up between replacements.
                store_condition(proxy, persistent::DM_CONDITION_TYPE_SELECTION,
                                *random_group(proxy));
        }
    }

    // Every way of reading the proxy's selection against the plain one.
    void expect_plain(const std::string& proxy) {
        const std::vector<rows_t> column_lists = {{}, {0}, {1}, {2}, {0, 2}};
        for (const rows_t& columns : column_lists) {
            SCOPED_TRACE(::testing::PrintToString(columns));
            const rows_t expected = plain_selected(proxy, columns);
            for (int read = 0; read < 2; ++read) {  // the second read finds it kept
                // Half of the time the count comes first: counted without the list (and the count
                // kept), then found kept, then the rows read over the kept count.
                if (random_() % 2 == 0) {
                    EXPECT_EQ(get_selected_row_count(proxy, columns), expected.size());
                    EXPECT_EQ(get_selected_row_count(proxy, columns), expected.size());
                }
                // Starts with a stray entry, so a read that appends instead of replacing would
                // differ from the expected list.
                rows_t rows{42};
                get_selected_rows(proxy, dm_result_range(), columns, rows);
                // A fatal failure leaves only this function, which is why the calling loop asks
                // HasFatalFailure() before it goes on.
                ASSERT_EQ(rows, expected);
                EXPECT_EQ(get_selected_row_count(proxy, columns), expected.size());
                EXPECT_EQ(*get_shared_selected_rows(proxy, columns), expected);
                dm_result_range range;
                // The start may lie at or one past the end: with 10 selected rows it is drawn from
                // 0 to 11, so windows that hold fewer rows than asked for, or none, are compared
                // too.
                range.set_start_row_seq(random_() % (expected.size() + 2));
                range.set_max_row_num(random_() % 6);
                rows_t window, expected_window;
                get_selected_rows(proxy, range, columns, window);
                apply_window(expected, range, expected_window);
                EXPECT_EQ(window, expected_window);
            }
        }
    }

    // Members are destroyed in reverse order, so as the first one this resets the cache bound
    // after the temporary folder has gone.
    cache_guard guard_;
    // A fixed seed repeats the same tables and changes on each run, so a reported step can be
    // reached again. An added or removed draw shifts everything after it.
    std::mt19937 random_{20261219};
    dm_test_temp_dir dir_;
    // Initialized from dir_, which therefore has to be declared above it.
    std::string db_ = dir_.file("persistent_data.db");
    std::string root_, child_, leaf_, derived_, derived_child_;
};

TEST_F(dm_selection_cache_test, selections_from_memory_equal_plain_ones_under_random_changes) {
    // 64 << 20 is 67108864 bytes, ample for these tables. At 30000 two full lists of 2000
    // eight-byte row numbers, 32000 bytes, exceed the bound, so kept entries have to give way. The
    // conditions carry over from one bound to the next.
    for (const uint64_t bound : {uint64_t{64} << 20, uint64_t{30000}, uint64_t{0}}) {
        SCOPED_TRACE(bound);
        row_list_cache::set_max_bytes(bound);
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(step);
            change_something();
            if (random_() % 2 == 0) change_something();
            // Reads all five proxies though a step changes at most two: a change at root_ has to
            // reach child_ and leaf_, while the answers of the derived tree must stay correct.
            for (const std::string* proxy : proxies()) {
                SCOPED_TRACE(*proxy);
                expect_plain(*proxy);
                if (HasFatalFailure()) return;
            }
        }
        EXPECT_LE(row_list_cache::stats().bytes, bound);
    }
}

// ---- conditions changed by another process ---------------------------------------------------

using qel::dm::test::child_arguments;

// The changes the other process makes, one per round, to the proxy and its parent.
void change_in_round(int round, const std::string& root, const std::string& child) {
    dm_selector_condition_list children;
    // Rounds build on each other. leaf_ starts with n = 3 from its parent; round 0 adds n = 7,
    // round 1 turns the 3 into 9, round 2 filters to n < 8 so only the 7s remain, and round 3
    // removes the group of 7, leaving nothing selected. Another order could leave a round without
    // effect.
    switch (round) {
        case 0:  // a group added to the parent
            children.push_back(
                std::make_unique<dm_column_value_in>(size_t{0}, std::vector<int64_t>{7}));
            store_condition(root, persistent::DM_CONDITION_TYPE_SELECTION,
                            dm_column_selectors(std::move(children)));
            break;
        case 1: {  // the child's group replaced by another
            children.push_back(
                std::make_unique<dm_column_value_in>(size_t{0}, std::vector<int64_t>{9}));
            std::vector<std::unique_ptr<dm_column_selectors>> groups;
            groups.push_back(std::make_unique<dm_column_selectors>(std::move(children)));
            replace_with(child, persistent::DM_CONDITION_TYPE_SELECTION, std::move(groups));
            break;
        }
        case 2: {  // the parent's filter changes the row list under the same groups (n < 8)
            std::vector<std::unique_ptr<filter::dm_filter_condition>> filters;
            filters.push_back(std::make_unique<filter::dm_lt>(size_t{0}, int64_t{8}));
            replace_with(root, persistent::DM_CONDITION_TYPE_FILTER, std::move(filters));
            break;
        }
        default:  // the parent's groups cleared
            manager::delete_conditions(root, persistent::DM_CONDITION_TYPE_SELECTION);
    }
}

TEST(dm_selection_cache_child, run) {
    const auto args = child_arguments();
    // In an ordinary run the arguments are absent and the at() calls below would throw, so the
    // test has to skip before it reaches them.
    if (args.count("role") == 0) GTEST_SKIP() << "helper of the multi-process tests";
    // Opens the same database file as the parent; the stored conditions in it are the only way
    // this process affects the parent's answers.
    manager::initialize(args.at("db"));
    change_in_round(std::stoi(args.at("round")), args.at("root"), args.at("child"));
}

TEST_F(dm_selection_cache_test, a_change_by_another_process_is_seen_at_the_next_read) {
    // A generous bound, so the selection is still kept when the other process writes. If it had
    // been dropped for space, the next read would be right without noticing the change.
    row_list_cache::set_max_bytes(uint64_t{64} << 20);
    dm_selector_condition_list children;
    // The group belongs to child_ but the test reads leaf_, so both the selection and the later
    // changes at root_ have to come down the tree.
    children.push_back(std::make_unique<dm_column_value_in>(size_t{0}, std::vector<int64_t>{3}));
    store_condition(child_, persistent::DM_CONDITION_TYPE_SELECTION,
                    dm_column_selectors(std::move(children)));
    // On Linux this link names the running program, so the helper is this very binary, wherever it
    // was started from.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const rows_t before = plain_selected(leaf_, {});
        EXPECT_EQ(get_selected_row_count(leaf_, {}), before.size());  // now kept
        EXPECT_EQ(*get_shared_selected_rows(leaf_, {}), before);

        platform::dm_process process;
        platform::dm_process::options options;
        options.stdout_path = dir_.file("child.stdout");
        options.stderr_path = dir_.file("child.stderr");
        int error = 0;
        ASSERT_TRUE(process.start(
            self,
            {"--gtest_filter=dm_selection_cache_child.run", "--dm_role=writer", "--dm_db=" + db_,
             "--dm_root=" + root_, "--dm_child=" + child_, "--dm_round=" + std::to_string(round)},
            options, error))
            << error;
        // Waits for the writer to finish before anything is read again. A failed helper test ends
        // with a non-zero status; a skipped one ends with 0 as well, and the comparison of after
        // with before is what catches that.
        ASSERT_EQ(process.wait_for(120s), std::optional<int>(0));

        const rows_t after = plain_selected(leaf_, {});
        ASSERT_NE(after, before) << "each round changes the selection";
        rows_t rows;
        // No call tells this process of the change, so the read has to notice by itself that the
        // kept rows are outdated; the kept count is checked separately afterwards.
        get_selected_rows(leaf_, dm_result_range(), {}, rows);
        EXPECT_EQ(rows, after);
        EXPECT_EQ(get_selected_row_count(leaf_, {}), after.size());
    }
}

}  // namespace
}  // namespace qel::dm::test
