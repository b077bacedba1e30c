// The data retrieval, filter and sort operations in process: each request runs through the
// dispatch table on a fresh store with a small table, and the answer, the event and the stored
// state are checked.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using manager = persistent::dm_persistent_data_manager;
// Marks a missing value in an integer column of the test table; get_data answers it as null. The
// double column uses infinity for the same purpose.
constexpr int32_t k_missing_int = std::numeric_limits<int32_t>::min();

Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Used for expected values, while parse reads answers. With both sides parsed, comparisons are by
// value, and spacing or member order in the text does not matter.
Json::Value json(const std::string& text) {
    return parse(text);
}

// Holds the parsed outcome of one request. The accessors are const, so looking up an absent member
// yields a null value and does not add the member.
struct answer {
    Json::Value response;
    Json::Value event;  // null when the operation sent none
    // Reads the first error only. Without errors the lookup ends at a null value, whose asString
    // is an empty text.
    std::string code() const { return response["error_messages"][0][0].asString(); }
    // Empty as well when the error consists of a code alone, which is why some cases expect "".
    std::string message() const { return response["error_messages"][0][1].asString(); }
    // Refers into response, so it is valid only as long as this answer lives. Callers either keep
    // the answer in a variable or use the result within the same expression.
    const Json::Value& param() const { return response["response_param"]; }
};

// Each test starts with a root proxy over a six-row table and two children of that root. A request
// passes from run through the function table to its operation, and comes back as a parsed answer
// with its event. The helpers then look at the state from two sides: ids asks get_data for the
// visible rows, while stored and cached count rows in the database. This separates what was
// answered from what was kept. Row numbers equal the id column, so expected lists can be read as
// table rows.
class dm_data_filter_sort_ops_test : public ::testing::Test {
  protected:
    // Each step uses the result of the one before: the store must be open before the table is
    // registered, the file must be written before its path is passed on, and the root proxy's id
    // is needed to create the children. The children are made in the order a, b, which is also the
    // order events list them in.
    void SetUp() override {
        rpcf::dm_rpc_function_table::build();
        manager::initialize(db_);
        // id: 0..5 (the row number); n: 5 3 8 1 missing 2; r: 0.5 10 12.5 missing 9.99 10;
        // c: b a c a b c
        const double inf = std::numeric_limits<double>::infinity();
        // Each column fills just the value list of its own type. The category column holds indexes
        // into its dictionary: 1, 0, 2, 0, 1, 2 stand for b, a, c, a, b, c. Rows 3 and 4 each miss
        // a value, in different columns, so filters and sorts on r and n can be told apart.
        path_ =
            dir_.write("t.kcf", make_kcf_file({{"id", 2, {0, 1, 2, 3, 4, 5}, {}, {}},
                                               {"n", 2, {5, 3, 8, 1, k_missing_int, 2}, {}, {}},
                                               {"r", 3, {}, {0.5, 10.0, 12.5, inf, 9.99, 10.0}, {}},
                                               {"c", 1, {1, 0, 2, 0, 1, 2}, {}, {"a", "b", "c"}}}));
        manager::store_table_data(table_, path_, persistent::DM_DATASOURCE_TYPE_KCF, true);
        manager::store_table_data_proxy("s1", "client", table_, proxy_);
        manager::store_child_proxy("s1", "client", proxy_, child_a_);
        manager::store_child_proxy("s1", "client", proxy_, child_b_);
    }

    // Pastes param_json into the request as it is, so it must be a complete JSON value. Client and
    // session match those the proxies were created with. The response is read after processing,
    // and the event text is asked for only when there is one; otherwise the event stays null.
    answer run(const std::string& type, const std::string& param_json) {
        rpcf::dm_rpc_parameter param("client");
        param.get_request().parse(R"({"request_type":")" + type +
                                  R"(","request_id":"r1","session_id":"s1","request_param":)" +
                                  param_json + "}");
        rpcf::dm_rpc_function_table::create_function(type)->rpc_process(param);
        answer out;
        std::string text;
        param.get_response_text(text);
        out.response = parse(text);
        if (param.has_event()) {
            param.get_event_text(text);
            out.event = parse(text);
        }
        return out;
    }
    // rest holds further members without braces or a leading comma. For example "max_row_num":0
    // gives {"proxy_id":"...","max_row_num":0}, and an empty rest adds no comma.
    std::string with_proxy(const std::string& proxy, const std::string& rest = "") {
        return R"({"proxy_id":")" + proxy + "\"" + (rest.empty() ? "" : "," + rest) + "}";
    }
    // The ids of the proxy's rows, in row-list order.
    Json::Value ids(const std::string& proxy) {
        // Reading a child's rows also leaves its row list cached, which the tests on cached rely
        // on. A failed request gives null here, which equals no expected list.
        return run("get_data", with_proxy(proxy, R"("column_names":["id"])")).param()["data"]["id"];
    }
    // The filter tests pass 20 as the kind and the sort tests pass 10, so the two sorts of
    // conditions are counted apart. The count covers the proxy's own conditions and not those it
    // inherits.
    int64_t stored(const std::string& proxy, int kind) {
        return query_int(db_, "SELECT COUNT(*) FROM condition_tbl WHERE proxy_id='" + proxy +
                                  "' AND condition_type_id=" + std::to_string(kind));
    }
    // 1 after a child's rows have been read, 0 once a change to its parent's conditions has
    // dropped the list.
    int64_t cached(const std::string& proxy) {
        return query_int(db_,
                         "SELECT COUNT(*) FROM proxy_index_tbl WHERE proxy_id='" + proxy + "'");
    }

    // Must stay ahead of db_, whose initializer calls it; members are initialized in the order of
    // declaration.
    dm_test_temp_dir dir_;
    std::string db_ = dir_.file("persistent_data.db");
    std::string path_;
    std::string table_ = "table-1";
    std::string proxy_, child_a_, child_b_;
};

// Runs each filter on the root and checks the rows there and in a child, the row count and the
// event. A new filter replaces the previous one, so the cases need no clearing in between.
TEST_F(dm_data_filter_sort_ops_test, filters_keep_the_rows_their_conditions_name) {
    struct filter_case {
        const char* conditions;
        const char* ids;
    };
    // Missing values match no comparison: r >= 10 leaves out row 3 although infinity is larger,
    // and n < 4.5 leaves out row 4 although its marker is the smallest int32. Several conditions
    // must all hold. A list with "==" matches any of its elements, so [8,2.0] finds rows 2 and 5,
    // and an empty list matches nothing. An empty conditions array, by contrast, lets all rows
    // through.
    const filter_case cases[] = {
        {R"([])", "[0,1,2,3,4,5]"},
        {R"([{"column_name":"r","condition_type_id":">=","condition":10}])", "[1,2,5]"},
        {R"([{"column_name":"r","condition_type_id":"<","condition":9.995}])", "[0,4]"},
        {R"([{"column_name":"n","condition_type_id":"!=","condition":5}])", "[1,2,3,5]"},
        {R"([{"column_name":"n","condition_type_id":"<","condition":4.5},
             {"column_name":"c","condition_type_id":"!=","condition":"c"}])",
         "[1,3]"},
        {R"([{"column_name":"c","condition_type_id":"==","condition":["a","b"]}])", "[0,1,3,4]"},
        {R"([{"column_name":"c","condition_type_id":"==","condition":[]}])", "[]"},
        {R"([{"column_name":"n","condition_type_id":"==","condition":[8,2.0]}])", "[2,5]"},
        {R"([{"column_name":"c","condition_type_id":"regex","condition":"[ab]"}])", "[0,1,3,4]"},
        {R"([{"column_name":"c","condition_type_id":"starts_with","condition":""}])",
         "[0,1,2,3,4,5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        const answer a = run("filter_data_by",
                             with_proxy(proxy_, std::string("\"conditions\":") + c.conditions));
        // Stops at an error answer, since the checks below would then compare rows of some other
        // state.
        ASSERT_FALSE(a.response.isMember("error_messages")) << a.response;
        EXPECT_EQ(a.event["event_type_id"].asString(), "filtered");
        EXPECT_EQ(ids(proxy_), json(c.ids));
        EXPECT_EQ(ids(child_a_), json(c.ids));  // inherited
        // The number is that of rows passing the filter, not of conditions.
        EXPECT_EQ(run("get_filter_count", with_proxy(proxy_)).param()["number"].asUInt(),
                  json(c.ids).size());
    }
    // The event names the proxy and its descendants.
    const answer cleared = run("clear_filter", with_proxy(proxy_));
    EXPECT_EQ(cleared.event["event_type_id"].asString(), "filter_cleared");
    EXPECT_EQ(cleared.event["proxy_ids"], json("[\"" + proxy_ + "\"]"));
    EXPECT_EQ(cleared.event["propagate_proxy_ids"],
              json("[\"" + child_a_ + "\",\"" + child_b_ + "\"]"));
    // Counts the conditions themselves, because the last case let all rows through and the row
    // list alone could not show that they are gone.
    EXPECT_EQ(stored(proxy_, 20), 0);
    EXPECT_EQ(ids(child_b_), json("[0,1,2,3,4,5]"));
}

// A child's rows must pass the parent's filters and its own. r > 1 leaves rows 1, 2, 4 and 5, and
// the child's filter on c keeps 2 and 5 of them. child_b_ has no filter of its own and so counts
// 4.
TEST_F(dm_data_filter_sort_ops_test, a_child_counts_its_own_and_inherited_filters) {
    run("filter_data_by", with_proxy(proxy_, R"("conditions":[{"column_name":"r",
        "condition_type_id":">","condition":1}])"));
    run("filter_data_by", with_proxy(child_a_, R"("conditions":[{"column_name":"c",
        "condition_type_id":"in","condition":"c"}])"));
    EXPECT_EQ(run("get_filter_count", with_proxy(child_a_)).param()["number"], 2);
    EXPECT_EQ(run("get_filter_count", with_proxy(child_b_)).param()["number"], 4);
    // parent_row_indexes: the rows' positions in the parent's list [1, 2, 4, 5].
    const answer page = run("get_data", with_proxy(child_a_, R"("column_names":["id"])"));
    EXPECT_EQ(page.param()["data"]["id"], json("[2,5]"));
    EXPECT_EQ(page.param()["parent_row_indexes"], json("[1,3]"));
    // Changing the parent's filter recomputes the child's cached list.
    EXPECT_EQ(cached(child_a_), 1);
    run("clear_filter", with_proxy(proxy_));
    // The clear only drops the list. The read below builds it again from the child's own filter,
    // which is still stored and again gives rows 2 and 5.
    EXPECT_EQ(cached(child_a_), 0);
    EXPECT_EQ(ids(child_a_), json("[2,5]"));
}

// The first sort key decides and later keys order the rows it leaves equal. Sorting by c
// descending gives the pairs 2 and 5, 0 and 4, 1 and 3; n ascending then turns them into 5,2 and
// 0,4 and 3,1.
TEST_F(dm_data_filter_sort_ops_test, sort_keys_order_and_replace) {
    const answer sorted = run("sort_data_by", with_proxy(proxy_, R"("conditions":[
        {"column_name":"c","sort_type_id":"dsc"},{"column_name":"n","sort_type_id":"asc"}])"));
    EXPECT_EQ(sorted.event["event_type_id"].asString(), "sorted");
    EXPECT_EQ(sorted.event["proxy_ids"], json("[\"" + proxy_ + "\"]"));
    EXPECT_EQ(sorted.event["propagate_proxy_ids"],
              json("[\"" + child_a_ + "\",\"" + child_b_ + "\"]"));
    EXPECT_EQ(ids(proxy_), json("[5,2,0,4,3,1]"));  // c: c c b b a a; n ascending, missing last
    run("sort_data_by",
        with_proxy(proxy_, R"("conditions":[{"column_name":"r","sort_type_id":"asc"}])"));
    // One key and not three: the second request replaced the two keys of the first instead of
    // adding to them.
    EXPECT_EQ(stored(proxy_, 10), 1);
    // Rows 1 and 5 both hold 10.0 and come out as 5, 1. A stable ascending sort would give 1, 5,
    // so changing the sort algorithm can break this order.
    EXPECT_EQ(ids(proxy_), json("[0,4,5,1,2,3]"));  // ties reversed, missing last
    EXPECT_EQ(ids(child_b_), json("[0,4,5,1,2,3]"));
    const answer cleared = run("clear_sort", with_proxy(proxy_));
    EXPECT_EQ(cleared.event["event_type_id"].asString(), "sorting_cleared");
    EXPECT_EQ(ids(proxy_), json("[0,1,2,3,4,5]"));
}

// A failed filter request is not rolled back. If conditions is absent or no array, the old filter
// stays. Once the array has been accepted the old filter is gone, and the elements before the
// failing one become the new filter.
TEST_F(dm_data_filter_sort_ops_test, bad_filters_answer_their_error_and_keep_the_stated_state) {
    struct bad_case {
        const char* conditions;  // the "conditions" member, or "" for none
        const char* code;
        const char* message;
        int64_t stored_after;  // filter conditions of the proxy afterwards (2 before)
    };
    // Operator names must match exactly, including case and spaces: "IN", "Regex" and "== " are
    // refused. An absent condition and a null one give different codes. A list with one unusable
    // element, such as [1,true], is refused as a whole. 3000000000 is above the int32 maximum of
    // 2147483647 and fails on the integer column.
    const bad_case cases[] = {
        {"", "DM_JSON_NO_REQUIRED_ARRAY", "key=conditions", 2},
        {R"("conditions":{})", "DM_JSON_NO_REQUIRED_ARRAY", "", 2},
        {R"("conditions":[1])", "DM_JSON_NO_REQUIRED_NODE", "index=0", 0},
        {R"("conditions":[{"column_name":"nope","condition_type_id":"==","condition":1}])",
         "DM_RPC_COLUMN_NAME_IS_INVALID", "column name=nope", 0},
        {R"("conditions":[{"condition_type_id":"==","condition":1}])", "DM_JSON_NO_REQUIRED_STRING",
         "key=column_name", 0},
        {R"("conditions":[{"column_name":"n","condition":1}])", "DM_JSON_NO_REQUIRED_STRING",
         "key=condition_type_id", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"=="}])",
         "DM_JSON_NO_REQUIRED_NODE", "key=condition", 0},
        {R"("conditions":[{"column_name":"c","condition_type_id":"==","condition":1}])",
         "DM_RPC_COLUMN_TYPE_IS_INVALID", "3", 0},
        {R"("conditions":[{"column_name":"r","condition_type_id":"==","condition":"a"}])",
         "DM_RPC_COLUMN_TYPE_IS_INVALID", "2", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"in","condition":1}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "in", 0},
        {R"("conditions":[{"column_name":"c","condition_type_id":"IN","condition":"a"}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "IN", 0},
        {R"("conditions":[{"column_name":"c","condition_type_id":"Regex","condition":"a"}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "Regex", 0},
        {R"("conditions":[{"column_name":"c","condition_type_id":"== ","condition":"a"}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "== ", 0},
        {R"("conditions":[{"column_name":"c","condition_type_id":">","condition":["a"]}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", ">", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":true}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "1", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":null}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "0", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":{}}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "6", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":[1,true]}])",
         "DM_RPC_FILTER_NO_CONDITION", "", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":[[1]]}])",
         "DM_RPC_FILTER_NO_CONDITION", "", 0},
        {R"("conditions":[{"column_name":"n","condition_type_id":"==","condition":3000000000}])",
         "DM_JSON_HAS_UNKNOWN_TYPE_VALUE", "type=2", 0},
        // The elements before the failing one replace the old list.
        {R"("conditions":[{"column_name":"n","condition_type_id":">","condition":1},
                          {"column_name":"n","condition_type_id":"in","condition":1}])",
         "DM_RPC_FILTER_CONDITION_IS_INVALID", "in", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        // Brings back the same two conditions before each case, since most cases destroy them. n >
        // 2 and n < 8 keep the values 5 and 3, which are rows 0 and 1.
        run("filter_data_by", with_proxy(proxy_, R"("conditions":[
            {"column_name":"n","condition_type_id":">","condition":2},
            {"column_name":"n","condition_type_id":"<","condition":8}])"));
        // This read is a needed step as well as a check: it fills the child's cached list, so that
        // the later check for 0 shows that the bad request dropped it.
        ASSERT_EQ(ids(child_a_), json("[0,1]"));
        ASSERT_EQ(cached(child_a_), 1);
        const answer a = run("filter_data_by", with_proxy(proxy_, c.conditions));
        EXPECT_EQ(a.code(), c.code) << a.response;
        EXPECT_EQ(a.message(), c.message);
        EXPECT_FALSE(a.param().isMember("number"));
        // The event still goes out, with the error.
        EXPECT_EQ(a.event["event_type_id"].asString(), "filtered");
        EXPECT_EQ(a.event["error_messages"], a.response["error_messages"]);
        // On failure the event leaves out the descendants, though their rows may have changed.
        EXPECT_FALSE(a.event.isMember("propagate_proxy_ids"));
        EXPECT_EQ(stored(proxy_, 20), c.stored_after);
        // When both old conditions stay, a cached list would still be right, so nothing is
        // demanded of it.
        if (c.stored_after != 2) {
            // No list of the replaced conditions stays cached.
            EXPECT_EQ(cached(child_a_), 0);
        }
        // The expected rows follow from what stayed stored: both conditions give rows 0 and 1, n >
        // 1 alone gives 0, 1, 2 and 5, and no condition gives all six. Reading them through the
        // child shows that it does not answer from an outdated list.
        const Json::Value expected = json(c.stored_after == 2   ? "[0,1]"
                                          : c.stored_after == 1 ? "[0,1,2,5]"
                                                                : "[0,1,2,3,4,5]");
        EXPECT_EQ(ids(child_a_), expected);
    }
}

// Unlike a filter request, a sort request without a conditions member also loses the old keys: the
// first case ends with 0 stored. As with filters, the keys ahead of a failing one are kept.
TEST_F(dm_data_filter_sort_ops_test, bad_sort_keys_answer_their_error) {
    struct bad_case {
        const char* conditions;
        const char* code;
        const char* message;
        int64_t stored_after;
    };
    // In the third case n is stored before the unknown column x fails, so one key remains. "ASC"
    // is refused because the direction names are case-sensitive.
    const bad_case cases[] = {
        {"", "DM_JSON_NO_REQUIRED_ARRAY", "key=conditions", 0},
        {R"("conditions":[{"column_name":"n","sort_type_id":"ASC"}])",
         "DM_RPC_SORT_CONDITION_IS_INVALID", "ASC", 0},
        {R"("conditions":[{"column_name":"n","sort_type_id":"asc"},{"column_name":"x",
            "sort_type_id":"asc"}])",
         "DM_RPC_COLUMN_NAME_IS_INVALID", "column name=x", 1},
        {R"("conditions":[{"column_name":"n"}])", "DM_JSON_NO_REQUIRED_STRING", "key=sort_type_id",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        run("sort_data_by", with_proxy(proxy_, R"("conditions":[
            {"column_name":"c","sort_type_id":"asc"},{"column_name":"id","sort_type_id":"dsc"}])"));
        // c ascending groups the rows as 1 and 3, 0 and 4, 2 and 5, and id descending orders each
        // pair. With id as the last key no ties remain. The read also asks for the child's list
        // before the bad request.
        ASSERT_EQ(ids(child_a_), json("[3,1,4,0,5,2]"));
        const answer a = run("sort_data_by", with_proxy(proxy_, c.conditions));
        EXPECT_EQ(a.code(), c.code) << a.response;
        EXPECT_EQ(a.message(), c.message);
        EXPECT_EQ(a.event["event_type_id"].asString(), "sorted");
        EXPECT_EQ(stored(proxy_, 10), c.stored_after);
        EXPECT_EQ(cached(child_a_), 0);
    }
}

// The descending sort turns the row list into 5,4,3,2,1,0, so a row's position (5 minus its id)
// differs from its number and the two cannot be mixed up unnoticed.
TEST_F(dm_data_filter_sort_ops_test, get_data_windows) {
    run("sort_data_by",
        with_proxy(proxy_, R"("conditions":[{"column_name":"id","sort_type_id":"dsc"}])"));
    struct window_case {
        const char* window;
        const char* ids;
        const char* row_indexes;
    };
    // Start 2 with maximum 3 takes positions 2 to 4, which hold ids 3, 2 and 1. A maximum past the
    // end is cut to the rows there are, and a negative one means no limit. A negative start,
    // however, answers nothing and is not taken as 0. The int64 extremes check the bounds: 1 plus
    // the largest value would overflow if added plainly, yet rows 1 to 5 of the list are expected.
    const window_case cases[] = {
        {R"("max_row_num":0)", "[]", "[]"},
        {R"("start_row_pos":6)", "[]", "[]"},
        {R"("start_row_pos":2,"max_row_num":3)", "[3,2,1]", "[2,3,4]"},
        {R"("start_row_pos":4,"max_row_num":100)", "[1,0]", "[4,5]"},
        {R"("start_row_pos":-1)", "[]", "[]"},
        {R"("start_row_pos":-9223372036854775808,"max_row_num":9223372036854775807)", "[]", "[]"},
        {R"("start_row_pos":1,"max_row_num":9223372036854775807)", "[4,3,2,1,0]", "[1,2,3,4,5]"},
        {R"("max_row_num":-5)", "[5,4,3,2,1,0]", "[0,1,2,3,4,5]"},
        {R"("start_row_pos":9223372036854775807,"max_row_num":1)", "[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        const answer a = run(
            "get_data", with_proxy(proxy_, std::string(c.window) + R"(,"column_names":["id"])"));
        ASSERT_FALSE(a.response.isMember("error_messages")) << a.response;
        EXPECT_EQ(a.param()["data"]["id"], json(c.ids));
        EXPECT_EQ(a.param()["row_indexes"], json(c.row_indexes));
        EXPECT_EQ(a.param()["parent_row_indexes"], json(c.ids));  // a root: the rows themselves
        // length is the number of rows in the window, not in the whole list.
        EXPECT_EQ(a.param()["length"].asUInt(), json(c.ids).size());
        // Reading sends no event, so the event is still null.
        EXPECT_FALSE(a.event.isObject());
    }
}

// The window covers rows 3 and 4, which hold one missing value each, in r and in n. Both come back
// as null, and categories come back as their strings and not as dictionary indexes.
TEST_F(dm_data_filter_sort_ops_test, get_data_values_by_column_type) {
    const answer a = run("get_data", with_proxy(proxy_, R"("start_row_pos":3,"max_row_num":2,
        "column_names":["n","r","c","n"])"));
    const Json::Value& data = a.param()["data"];
    EXPECT_EQ(data["n"], json("[1,1,null,null]"));  // requested twice: two values per row
    EXPECT_EQ(data["r"], json("[null,9.99]"));
    EXPECT_EQ(data["c"], json(R"(["a","b"])"));
    // Two rows, although n has four values because it was asked for twice.
    EXPECT_EQ(a.param()["length"], 2);
}

// The requests go to a child, which shows that a derived proxy answers with the columns of the
// underlying table.
TEST_F(dm_data_filter_sort_ops_test, column_shape_operations) {
    struct shape_case {
        const char* type;
        const char* params;
        const char* key;
        const char* expected;
    };
    // Column windows follow the same rules as row windows: a start at the column count of 4 or
    // below 0 gives an empty list, and a negative maximum means no limit. Lookup by names answers
    // in the order asked and repeats a repeated name.
    const shape_case cases[] = {
        {"get_column_names", "", "column_names", R"(["id","n","r","c"])"},
        {"get_column_names", R"("start_column_pos":4)", "column_names", "[]"},
        {"get_column_names", R"("start_column_pos":2,"max_column_num":-1)", "column_names",
         R"(["r","c"])"},
        {"get_column_names", R"("start_column_pos":-1)", "column_names", "[]"},
        {"get_column_names", R"("start_column_pos":1,"max_column_num":1)", "column_names",
         R"(["n"])"},
        {"get_column_types", "", "column_types", R"(["int_t","int_t","double_t","category_t"])"},
        {"get_column_types", R"("max_column_num":0)", "column_types", "[]"},
        {"get_column_types_by_names", R"("column_names":["c","r","c"])", "column_types",
         R"(["category_t","double_t","category_t"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.params);
        const answer a = run(c.type, with_proxy(child_a_, c.params));
        ASSERT_FALSE(a.response.isMember("error_messages")) << a.response;
        EXPECT_EQ(a.param()[c.key], json(c.expected));
    }
    // A column without categories is no error here; the integer column n answers 0.
    const answer nums =
        run("get_category_value_nums", with_proxy(proxy_, R"("column_names":["c","n"])"));
    EXPECT_EQ(nums.param(), json(R"({"c":3,"n":0})"));
}

// One bad name or element fails the whole request. Asking for id and zz must not answer the values
// of id.
TEST_F(dm_data_filter_sort_ops_test, data_operations_fail_without_a_partial_answer) {
    struct fail_case {
        const char* type;
        // Has to own its text: with_proxy returns a temporary string, and a plain pointer into it
        // would dangle once the array is built.
        std::string params;
        const char* code;
        std::string message;
    };
    // Column names are case-sensitive, so "Id" does not find id. Indexes in messages count from 0,
    // which makes the 1 after "c" index=1.
    const fail_case cases[] = {
        {"get_data", with_proxy(proxy_, R"("column_names":["id","zz"])"),
         "DM_RPC_COLUMN_NAME_IS_INVALID", "column name=zz"},
        {"get_data", with_proxy(proxy_), "DM_JSON_NO_REQUIRED_ARRAY", "key=column_names"},
        {"get_data", R"({"column_names":[]})", "DM_RPC_NO_PROXY_ID", ""},
        {"get_data", R"({"proxy_id":"nobody","column_names":[]})", "DM_RPC_PROXY_ID_IS_INVALID",
         "nobody"},
        {"get_column_types_by_names", with_proxy(proxy_, R"("column_names":["Id"])"),
         "DM_RPC_COLUMN_NAME_IS_INVALID", "column name=Id"},
        {"get_category_value_nums", with_proxy(proxy_, R"("column_names":["c",1])"),
         "DM_JSON_NO_REQUIRED_STRING", "index=1"},
        {"get_filter_count", R"({"proxy_id":1})", "DM_JSON_NO_REQUIRED_STRING", "key=proxy_id"},
        {"clear_sort", R"({})", "DM_RPC_NO_PROXY_ID", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.params);
        const answer a = run(c.type, c.params);
        EXPECT_EQ(a.code(), c.code) << a.response;
        EXPECT_EQ(a.message(), c.message);
        // The size is 0 both for an empty response_param and for an absent one, so either form is
        // accepted.
        EXPECT_EQ(a.param().size(), 0u) << a.response;
    }
}

// Covers two kinds of damage, one after the other: first the column file is cut short, then the
// table's registration is removed while its proxies live on.
TEST_F(dm_data_filter_sort_ops_test, a_broken_table_answers_errors) {
    // Stored while the file is still whole, so the reads below have an inherited filter to work
    // out. No row list of the child has been read yet.
    run("filter_data_by",
        with_proxy(proxy_,
                   R"("conditions":[{"column_name":"n","condition_type_id":">","condition":2}])"));
    // A column file cut short after registration.
    std::filesystem::resize_file(path_, 20);
    // column_names is sent to all three operations, although only get_data is shown to need it.
    // The test asks for some error and leaves the code open.
    for (const char* type : {"get_data", "get_filter_count", "get_column_names"}) {
        const answer a = run(type, with_proxy(child_a_, R"("column_names":["id"])"));
        EXPECT_TRUE(a.response.isMember("error_messages")) << type << a.response;
    }
    // Even an empty conditions list, which names no column, answers an error while the table
    // cannot be read.
    EXPECT_TRUE(run("filter_data_by", with_proxy(proxy_, R"("conditions":[]})"))
                    .response.isMember("error_messages"));
    // The table unregistered under a live proxy.
    manager::delete_table_data(table_);
    // The proxy id is still accepted, so the error names the table id and not the proxy.
    const answer gone = run("get_data", with_proxy(child_a_, R"("column_names":["id"])"));
    EXPECT_EQ(gone.code(), "DM_RPC_TABLE_ID_IS_INVALID");
    EXPECT_EQ(gone.message(), "table_id=" + table_);
    EXPECT_EQ(run("sort_data_by", with_proxy(proxy_, R"("conditions":[]})")).code(),
              "DM_RPC_TABLE_ID_IS_INVALID");
    // Clearing works without the table. A null error_messages means the answer had no errors, so
    // conditions can still be removed after the table is gone.
    EXPECT_EQ(run("clear_filter", with_proxy(proxy_)).response["error_messages"], Json::Value());
}

}  // namespace
}  // namespace qel::dm::test
