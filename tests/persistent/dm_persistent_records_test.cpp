// Conditions, cached row lists (whole and windowed), assoc data and cell properties.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "support/dm_log_capture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::persistent::dm_result_range;
using qel::dm::util::dm_assoc_data;
using namespace qel::dm::processor;
using namespace qel::dm::test;
using manager = dm_persistent_data_manager;
using rows_t = std::vector<size_t>;

// Stores conditions, row lists, assoc documents and cell properties through the manager's static
// calls, loads them back, and reads the tables at path_ with SQL to pin the exact text, counts and
// bytes. Where a store call would not write bad data, a test plants it by SQL and checks the error
// code. Output arguments often start with a marker value, which shows whether a call that finds
// nothing or fails has left them alone. The cell property tests add helpers that turn a loaded
// list into one text to compare.
class dm_persistent_records_test : public dm_persistent_fixture {};

// --- conditions ----------------------------------------------------------------------------------

TEST_F(dm_persistent_records_test, conditions_come_back_in_store_order_per_kind) {
    dm_log_capture log;
    // The descending sort on column 2 goes in before the ascending one on column 0. Store order
    // thus runs against both type number (201, 200) and column number (2, 0), so a load that
    // sorted upwards by either would be caught.
    store_condition("p", 10, sorter::dm_dsc(size_t{2}));
    store_condition("p", 20, filter::dm_eq(size_t{1}, int64_t{7}));
    store_condition("p", 10, sorter::dm_asc(size_t{0}));
    store_condition("q", 10, sorter::dm_asc(size_t{5}));
    EXPECT_TRUE(log.has("trace", "store_condition(p,10)"));
    // The line break is part of the stored JSON: query_text adds none, as the row list checks
    // further down show.
    EXPECT_EQ(
        query_text(path_, "SELECT condition_exp FROM condition_tbl WHERE condition_type_id = 20"),
        "{\"type\":20,\"value\":{\"column_index\":1,\"ival\":7}}\n");

    dm_condition_list keys;
    ASSERT_TRUE(load_conditions("p", 10, keys));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]->type_id(), 201);
    EXPECT_EQ(keys[0]->get_column_index(), 2u);
    EXPECT_EQ(keys[1]->type_id(), 200);

    dm_condition_list both;
    // The overload for several kinds gathers them into one list: two of kind 10 and one of kind 20
    // make 3. The load after it adds to that list, so a caller who wants a fresh result has to
    // pass an empty one.
    ASSERT_TRUE(load_conditions("p", std::vector<int64_t>{10, 20}, both));
    EXPECT_EQ(both.size(), 3u);
    ASSERT_TRUE(load_conditions("p", std::vector<int64_t>{20}, both));  // appends
    EXPECT_EQ(both.size(), 4u);

    dm_condition_list none;
    EXPECT_FALSE(load_conditions("p", 30, none));
    EXPECT_FALSE(load_conditions("nobody", 10, none));
    EXPECT_TRUE(none.empty());

    manager::delete_conditions("p", 10);
    EXPECT_FALSE(load_conditions("p", 10, none));
    EXPECT_TRUE(load_conditions("p", 20, none));
    manager::delete_all_conditions("p");
    EXPECT_EQ(count("condition_tbl"), 1);  // q's key only
}

TEST_F(dm_persistent_records_test, bad_stored_conditions_fail_and_leave_the_list_alone) {
    struct bad_case {
        const char* text;
        const char* code;
    };
    // Four ways for a row to fail: JSON cut off in the middle, valid JSON that is no object, a
    // type number that gives no condition, and a known type without its value node.
    const bad_case cases[] = {
        {"{\"type\":20,", "DM_JSON_EXPRESSION_IS_INVALID"},
        {"[1]", "DM_JSON_NO_REQUIRED_NODE"},
        {"{\"type\":12}", "DM_SYS_UNKNOWN_ERROR"},
        {"{\"type\":20}", "DM_JSON_NO_REQUIRED_NODE"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(exec_sql(path_, "DELETE FROM condition_tbl"), 0);
        // A good row goes in ahead of the bad one. Rows load in store order, so the failure comes
        // after a condition has already been read, and a loader that appended as it went would
        // leave 2 entries in the list instead of 1.
        store_condition("p", 20, filter::dm_eq(size_t{1}, int64_t{7}));
        ASSERT_EQ(exec_sql(path_, std::string("INSERT INTO condition_tbl VALUES ('p', 20, '") +
                                      c.text + "')"),
                  0);
        dm_condition_list conditions;
        conditions.push_back(std::make_unique<sorter::dm_asc>(size_t{0}));
        auto e = capture_dm_exception([&] { load_conditions("p", 20, conditions); });
        EXPECT_EQ(e.last_code(), c.code);
        EXPECT_EQ(conditions.size(), 1u);
    }
}

// --- row lists -----------------------------------------------------------------------------------

TEST_F(dm_persistent_records_test, row_lists_replace_and_load) {
    rows_t rows = {99};
    EXPECT_FALSE(manager::load_proxy_index("p", rows));
    EXPECT_EQ(rows, rows_t{99});

    manager::store_proxy_index("p", {3, 1, 2});
    manager::store_proxy_index("p", {8, 9});
    EXPECT_EQ(count("proxy_index_tbl", "proxy_id = 'p'"), 1);
    ASSERT_TRUE(manager::load_proxy_index("p", rows));
    EXPECT_EQ(rows, (rows_t{8, 9}));
    // The stored form is kind 20, the entry count, then 8 bytes per entry with the lowest byte
    // first, so 8 becomes 0800000000000000.
    EXPECT_EQ(query_text(path_,
                         "SELECT type || ',' || index_num || ',' || hex(index_array) FROM "
                         "proxy_index_tbl"),
              "20,2,08000000000000000900000000000000");

    // An empty list is stored as a blob of length 0, not as NULL, and loads as found with no rows;
    // a proxy without a stored list returns false instead.
    manager::store_proxy_index("empty", {});
    ASSERT_TRUE(manager::load_proxy_index("empty", rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(query_text(path_,
                         "SELECT typeof(index_array) || length(index_array) FROM "
                         "proxy_index_tbl WHERE proxy_id = 'empty'"),
              "blob0");
}

TEST_F(dm_persistent_records_test, wrong_size_row_list_fails) {
    struct size_case {
        const char* update;
        const char* detail;
        const char* log_line;
    };
    // The blob must hold exactly index_num * 8 bytes. Two stored entries take 16, so a count of 3
    // asks for 24; a count of -1 gives -8, which is reported as a signed number.
    const size_case cases[] = {
        {"UPDATE proxy_index_tbl SET index_num = 3", "read size=16 / expected size=24",
         "blob read error: read size= = 16 / expected size = 24"},
        {"UPDATE proxy_index_tbl SET index_array = x'01'", "read size=1 / expected size=16",
         "blob read error: read size= = 1 / expected size = 16"},
        {"UPDATE proxy_index_tbl SET index_num = -1", "read size=16 / expected size=-8",
         "blob read error: read size= = 16 / expected size = -8"},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.update);
        // Replaces the whole row, which undoes the update of the case before; otherwise the count
        // of 3 would still stand in the second case, where 16 bytes are expected.
        manager::store_proxy_index("p", {1, 2});
        ASSERT_EQ(exec_sql(path_, c.update), 0);
        dm_log_capture log;
        rows_t rows = {7};
        auto e = capture_dm_exception([&] { manager::load_proxy_index("p", rows); });
        EXPECT_EQ(e.last_code(), "DM_DB_FAILED_READING_BLOB");
        EXPECT_EQ(e.messages().back(), c.detail);
        EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
        EXPECT_EQ(rows, rows_t{7});

        // A window of one entry would fit into the 16 bytes of the first case, yet it fails too:
        // the window load checks the size of the whole blob, not just of the part it returns.
        uint64_t total = 0;
        auto w =
            capture_dm_exception([&] { manager::load_proxy_index_window("p", 0, 1, rows, total); });
        EXPECT_EQ(w.last_code(), "DM_DB_FAILED_READING_BLOB");
        EXPECT_EQ(w.messages().back(), c.detail);
    }
}

TEST_F(dm_persistent_records_test, window_reads_part_of_a_row_list) {
    rows_t list(1000);
    std::iota(list.rbegin(), list.rend(), size_t{5});  // 1004 ... 5
    manager::store_proxy_index("p", list);
    struct window_case {
        uint64_t start;
        uint64_t count;
        size_t expected_size;
    };
    // A window is cut at the end of the list: 100 entries asked from 950 give the last 50. A start
    // at or past 1000, or a count of 0, gives an empty window and still returns true with the full
    // total.
    for (const window_case& c :
         {window_case{0, 100, 100}, window_case{450, 100, 100}, window_case{950, 100, 50},
          window_case{999, 1, 1}, window_case{1000, 100, 0}, window_case{5000, 10, 0},
          window_case{10, 0, 0}}) {
        rows_t window = {42};
        uint64_t total = 0;
        ASSERT_TRUE(manager::load_proxy_index_window("p", c.start, c.count, window, total));
        EXPECT_EQ(total, 1000u);
        ASSERT_EQ(window.size(), c.expected_size) << c.start;
        for (size_t i = 0; i < window.size(); ++i) EXPECT_EQ(window[i], list[c.start + i]);
    }
    rows_t untouched = {1};
    uint64_t total = 7;
    EXPECT_FALSE(manager::load_proxy_index_window("nobody", 0, 10, untouched, total));
    EXPECT_EQ(untouched, rows_t{1});
    EXPECT_EQ(total, 7u);
}

TEST_F(dm_persistent_records_test, row_list_deletion_by_kind_and_tree) {
    std::string top = "P", mid = "Q", low = "R";
    manager::store_table_data_proxy("s", "c", "T", top);
    manager::store_child_proxy("s", "c", "P", mid);
    manager::store_child_proxy("s", "c", "Q", low);
    for (const char* id : {"P", "Q", "R"}) {
        // The store call writes kind 20 and the SQL adds a kind 30 row, so the chain P, Q, R
        // starts with 6 rows.
        manager::store_proxy_index(id, {1});
        ASSERT_EQ(exec_sql(path_, std::string("INSERT INTO proxy_index_tbl VALUES ('") + id +
                                      "', 30, 0, x'')"),
                  0);
    }
    // Removes kind 20 from Q and from its child R, but not from the parent P: 6 rows become 4.
    manager::delete_proxy_index_tree("Q", 20);
    EXPECT_EQ(count("proxy_index_tbl", "type = 20"), 1);  // P's
    EXPECT_EQ(count("proxy_index_tbl", "type = 30"), 3);
    // Kind 100 takes both kinds, here the two kind 30 rows that Q and R have left.
    manager::delete_proxy_index_tree("Q", 100);
    EXPECT_EQ(count("proxy_index_tbl"), 2);  // P's two kinds
    manager::delete_proxy_index("P", 30);
    EXPECT_EQ(count("proxy_index_tbl", "proxy_id = 'P' AND type = 20"), 1);
    manager::delete_proxy_index("P", 100);
    EXPECT_EQ(count("proxy_index_tbl"), 0);
}

// --- assoc data ----------------------------------------------------------------------------------

TEST_F(dm_persistent_records_test, assoc_data_lifecycle) {
    dm_assoc_data document;
    document.get_root()->set_string("b", "x");
    document.get_root()->set_int("a", 1);
    // The text put in here is lost: the store call overwrites it with a new id of 36 characters.
    std::string id = "caller's own id";
    manager::store_assoc_data(*document.get_root(), id);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(manager::has_assoc_data(id));
    EXPECT_FALSE(manager::has_assoc_data("caller's own id"));
    // Keys come out in alphabetical order although b was set first, which makes the text fit for
    // exact comparison.
    EXPECT_EQ(query_text(path_, "SELECT json FROM assoc_tbl"), "{\"a\":1,\"b\":\"x\"}\n");

    dm_assoc_data loaded;
    // This key has to vanish, since a load replaces the whole node and does not merge into it.
    loaded.get_root()->set_int("stale", 1);
    ASSERT_TRUE(manager::load_assoc_data(id, *loaded.get_root()));
    EXPECT_EQ(loaded.to_string(), "{\"a\":1,\"b\":\"x\"}\n");
    EXPECT_FALSE(manager::load_assoc_data("nobody", *loaded.get_root()));

    dm_assoc_data changed;
    changed.get_root()->set_bool("c", true);
    manager::update_assoc_data(id, *changed.get_root());
    // An update of an unknown id neither throws nor inserts; the count of 1 below depends on that.
    manager::update_assoc_data("nobody", *changed.get_root());
    ASSERT_TRUE(manager::load_assoc_data(id, *loaded.get_root()));
    EXPECT_EQ(loaded.to_string(), "{\"c\":true}\n");
    EXPECT_EQ(count("assoc_tbl"), 1);

    manager::delete_assoc_data(id);
    EXPECT_FALSE(manager::has_assoc_data(id));
}

TEST_F(dm_persistent_records_test, bad_stored_assoc_text_fails) {
    ASSERT_EQ(exec_sql(path_, "INSERT INTO assoc_tbl VALUES ('cut', '{\"a\":')"), 0);
    ASSERT_EQ(exec_sql(path_, "INSERT INTO assoc_tbl VALUES ('list', '[1,2]')"), 0);
    dm_assoc_data loaded;
    EXPECT_EQ(capture_dm_exception([&] {
                  manager::load_assoc_data("cut", *loaded.get_root());
              }).last_code(),
              "DM_JSON_EXPRESSION_IS_INVALID");
    EXPECT_EQ(capture_dm_exception([&] {
                  manager::load_assoc_data("list", *loaded.get_root());
              }).last_code(),
              "DM_JSON_NO_REQUIRED_NODE");
}

// --- cell properties -----------------------------------------------------------------------------

class dm_persistent_cell_property_test : public dm_persistent_records_test {
  protected:
    void store(const std::string& proxy, const std::string& column, int64_t row,
               const std::string& type) {
        // The property repeats its row number, so the output shows whether each property came back
        // with its own row.
        dm_assoc_data property;
        property.get_root()->set_int("row", row);
        manager::store_cell_property_data(proxy, column, row, type, *property.get_root());
    }
    std::string load(const std::vector<std::string>& columns, const dm_result_range& range,
                     const std::string& type = "color") {
        dm_assoc_data out;
        auto* list = out.get_root()->add_array("list");
        manager::load_cell_property_data("p", columns, type, range, *list);
        return list->to_string();
    }
};

TEST_F(dm_persistent_cell_property_test, window_applies_to_matching_rows_in_store_order) {
    dm_log_capture log;
    for (int64_t row = 10; row < 16; ++row) store("p", row % 2 ? "b" : "a", row, "color");
    // Three decoys, each differing from the wanted rows in one point: type, column or proxy.
    store("p", "a", 99, "font");
    store("p", "c", 98, "color");
    store("q", "a", 97, "color");
    EXPECT_TRUE(log.has("trace", "dm_persistent_data_manager::store_cell_property_data()"));
    EXPECT_TRUE(log.has("trace",
                        "dm_persistent_data_manager::store_cell_property_data(p,a,10,"
                        "color,{\"row\":10})"));

    dm_result_range window;
    // Positions count matching rows, not row_pos: of rows 10 to 15 the first two are skipped, and
    // 12, 13 and 14 remain.
    window.set_start_row_seq(2);
    window.set_max_row_num(3);
    EXPECT_EQ(load({"a", "b"}, window),
              "[{\"column_name\":\"a\",\"property\":{\"row\":12},\"row_pos\":12},"
              "{\"column_name\":\"b\",\"property\":{\"row\":13},\"row_pos\":13},"
              "{\"column_name\":\"a\",\"property\":{\"row\":14},\"row_pos\":14}]\n");
    EXPECT_TRUE(
        log.has("trace", "dm_persistent_data_manager::load_cell_property_data(p,, a, b,color,)"));

    dm_result_range all;
    EXPECT_EQ(load({"b"}, all),
              "[{\"column_name\":\"b\",\"property\":{\"row\":11},\"row_pos\":11},"
              "{\"column_name\":\"b\",\"property\":{\"row\":13},\"row_pos\":13},"
              "{\"column_name\":\"b\",\"property\":{\"row\":15},\"row_pos\":15}]\n");
    // No columns means no rows here, whereas an empty column name in delete_cell_property_data
    // stands for all columns.
    EXPECT_EQ(load({}, all), "[]\n");
    dm_result_range none;
    none.set_max_row_num(0);
    EXPECT_EQ(load({"a"}, none), "[]\n");
    dm_result_range past;
    past.set_start_row_seq(10);
    EXPECT_EQ(load({"a", "b"}, past), "[]\n");
}

TEST_F(dm_persistent_cell_property_test, deletion_by_proxy_column_and_type) {
    store("p", "a", 1, "color");
    store("p", "a", 2, "font");
    store("p", "b", 3, "color");
    store("q", "a", 4, "color");
    dm_log_capture log;
    manager::delete_cell_property_data("p", "a", "color");
    EXPECT_TRUE(log.has("trace", "<<<dm_persistent_data_manager::delete_cell_property_data()"));
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'p'"), 2);
    // p still has a/font and b/color. The empty name matches both columns, so the type alone picks
    // b/color.
    manager::delete_cell_property_data("p", "", "color");
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'p'"), 1);
    store("p", "b", 5, "font");
    manager::delete_cell_property_data("p", "", "");
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'p'"), 0);
    EXPECT_EQ(count("cell_property_tbl"), 1);
}

TEST_F(dm_persistent_cell_property_test, bad_stored_property_fails) {
    // Written by SQL, since the store call takes a node and would turn it into valid JSON.
    ASSERT_EQ(exec_sql(path_, "INSERT INTO cell_property_tbl VALUES ('p', 'a', 1, 'color', 'x')"),
              0);
    dm_result_range all;
    EXPECT_EQ(capture_dm_exception([&] { load({"a"}, all); }).last_code(),
              "DM_JSON_EXPRESSION_IS_INVALID");
}

}  // namespace
