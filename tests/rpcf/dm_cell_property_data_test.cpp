// Cell properties: setting, getting with windows over the records in store order, deleting, with
// their events and failures.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace qel::dm::test {
namespace {

using persistent::dm_persistent_data_manager;

// Gives each test two proxies, which request and expected texts call $1 and $2. A request goes in
// as JSON text through run or run_steps, and its answer and event are compared with expected
// texts. The cell property table is also counted directly in the database, which shows what a
// request left behind whatever it answered. The requests of one test share one store, so the order
// of steps matters: later expectations build on what earlier steps stored or deleted.
class dm_cell_property_ops : public dm_rpcf_fixture {
  protected:
    // Both proxies get an empty parent id and the same session and client, so only the id tells
    // their records apart. The order of the remember calls decides which one is $1; values_[0] and
    // values_[1] hold the same two ids.
    void SetUp() override {
        dm_rpcf_fixture::SetUp();
        std::string proxy;
        dm_persistent_data_manager::store_child_proxy("S", "client-1", "", proxy);
        remember(proxy);  // $1
        std::string other;
        dm_persistent_data_manager::store_child_proxy("S", "client-1", "", other);
        remember(other);  // $2
    }

    // Counts by SQL instead of through get_cell_property_data, so rows of a deleted proxy and rows
    // kept by a failed set are seen too. The default condition 1 is true for each row and counts
    // the whole table. The condition passes through substitute, which is why callers can write
    // proxy_id = '$1'.
    int64_t records(const std::string& where = "1") {
        return query_int(dir_.file("persistent_data.db"),
                         "SELECT COUNT(*) FROM cell_property_tbl WHERE " + substitute(where));
    }
};

// The event expected from a successful set on $1 with fire_events true. It names the proxy but
// neither the type nor the cells, so it is the same for a filled and for an empty properties list.
const char* const k_updated = R"({"event_type_id":"property_updated","proxy_ids":["$1"]})";

// Cuts off the closing brace and appends two more members. The response must therefore end in its
// brace, without a newline, and hold at least one member: "{}" would turn into a text starting
// with "{,". Callers add the newline afterwards. The result is compared as text, so the order of
// the members counts.
std::string with_event_type(const std::string& response, const std::string& type) {
    // {"error_messages":[...]} -> {"error_messages":[...],"event_type_id":type,"proxy_ids":["$1"]}
    return response.substr(0, response.size() - 1) + R"(,"event_type_id":")" + type +
           R"(","proxy_ids":["$1"]})";
}

// The record of column b lies between the two of column a, which lets the gets show the order.
// Asking for b, a, b answers red, b, blue: neither the order of the names, nor a repeated name,
// nor row_pos (3, 0, 3) changes the store order, and no record comes twice. The green record of $2
// and the note record stay out of the color answers. An empty column list answers no records, not
// all of them.
TEST_F(dm_cell_property_ops, set_and_get) {
    // The gets rely on the sets before them. fire_events may be a number: 0 sends no event and 1
    // sends one. An empty type name with an empty properties list is accepted and still sends the
    // event.
    run_steps({
        {"set_cell_property_data",
         R"({"proxy_id":"$1","fire_events":true,"type_name":"color","properties":[)"
         R"({"column_name":"a","row_pos":3,"property":{"c":"red"}},)"
         R"({"column_name":"b","row_pos":0,"property":{}},)"
         R"({"column_name":"a","row_pos":3,"property":{"c":"blue"}}]})",
         "{}", k_updated},
        // No event without fire_events; other types and proxies are kept apart.
        {"set_cell_property_data",
         R"({"proxy_id":"$1","fire_events":false,"type_name":"note","properties":[)"
         R"({"column_name":"a","row_pos":3,"property":{"n":1}}]})",
         "{}", ""},
        {"set_cell_property_data",
         R"({"proxy_id":"$2","fire_events":0,"type_name":"color","properties":[)"
         R"({"column_name":"a","row_pos":3,"property":{"c":"green"}}]})",
         "{}", ""},
        {"set_cell_property_data",
         R"({"proxy_id":"$1","fire_events":1,"type_name":"","properties":[]})", "{}", k_updated},
        // The same cell twice: both records, the older first.
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"color","column_names":["a"]})",
         R"({"response_param":{"data":[{"column_name":"a","property":{"c":"red"},"row_pos":3},)"
         R"({"column_name":"a","property":{"c":"blue"},"row_pos":3}]}})",
         ""},
        {"get_cell_property_data",
         R"({"proxy_id":"$1","type_name":"color","column_names":["b","a","b"]})",
         R"({"response_param":{"data":[{"column_name":"a","property":{"c":"red"},"row_pos":3},)"
         R"({"column_name":"b","property":{},"row_pos":0},)"
         R"({"column_name":"a","property":{"c":"blue"},"row_pos":3}]}})",
         ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"note","column_names":["a"]})",
         R"({"response_param":{"data":[{"column_name":"a","property":{"n":1},"row_pos":3}]}})", ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"color","column_names":[]})",
         R"({"response_param":{"data":[]}})", ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"","column_names":["a"]})",
         R"({"response_param":{"data":[]}})", ""},
    });
}

// A window is applied after the type and column have been matched, and its positions count
// matching records. start_row_pos is thus an offset into the answer and has nothing to do with the
// row_pos stored in a record.
TEST_F(dm_cell_property_ops, get_windows_count_matching_records_in_store_order) {
    // The x record sits between the first two a records, so a window counted before column
    // matching would give other results. The row_pos values fall from 30 to 10, so sorting by them
    // would show as 2,1,0 instead of 0,1,2.
    run_steps({{"set_cell_property_data",
                R"({"proxy_id":"$1","fire_events":false,"type_name":"t","properties":[)"
                R"({"column_name":"a","row_pos":30,"property":{"i":0}},)"
                R"({"column_name":"x","row_pos":20,"property":{"i":-1}},)"
                R"({"column_name":"a","row_pos":20,"property":{"i":1}},)"
                R"({"column_name":"a","row_pos":10,"property":{"i":2}}]})",
                "{}", ""}});
    struct window_case {
        const char* window;
        const char* items;  // the "i" of the records answered
    };
    // With start 1 and maximum 1, the matching records are i = 0, 1, 2; the first is skipped and
    // one is taken, giving "1". A maximum of 0 is a real limit and answers nothing, while a
    // negative one means no limit. A start at or past the third record's end, up to the largest
    // int64 value, answers an empty list and no error.
    const window_case cases[] = {
        {"", "0,1,2"},
        {R"(,"start_row_pos":1,"max_row_num":1)", "1"},
        {R"(,"start_row_pos":1)", "1,2"},
        {R"(,"max_row_num":2)", "0,1"},
        {R"(,"max_row_num":0)", ""},
        {R"(,"start_row_pos":3)", ""},
        {R"(,"start_row_pos":9223372036854775807)", ""},
        // Negative bounds are taken as not given.
        {R"(,"start_row_pos":-1,"max_row_num":-1)", "0,1,2"},
        {R"(,"start_row_pos":2,"max_row_num":-5)", "2"},
    };
    for (const window_case& c : cases) {
        const server::dm_request_outcome outcome =
            run("get_cell_property_data",
                std::string(R"({"proxy_id":"$1","type_name":"t","column_names":["a"])") + c.window +
                    "}");
        Json::Value response;
        ASSERT_TRUE(Json::Reader().parse(outcome.response, response));
        // Joins the "i" values with commas, so one text comparison checks both which records came
        // and in what order. An empty data array gives an empty text.
        std::string items;
        for (const Json::Value& record : response["response_param"]["data"]) {
            items += (items.empty() ? "" : ",") + record["property"]["i"].asString();
        }
        EXPECT_EQ(items, c.items) << c.window;
        EXPECT_EQ(outcome.event, "");
    }
}

// Pins the order in which a set checks its input. The proxy id and fire_events come first, and a
// failure there sends no event. From type_name on, a failure sends the property_updated event with
// the same error messages as the response. Elements are stored one at a time, without undoing
// earlier ones on failure.
TEST_F(dm_cell_property_ops, set_failures) {
    const std::string element = R"({"column_name":"a","row_pos":1,"property":{"v":1}})";
    // Left open on purpose: each case appends its properties member and the closing brace.
    const std::string head = R"({"proxy_id":"$1","fire_events":true,"type_name":"t",)";
    struct set_case {
        std::string param;
        std::string response;
        bool event;            // the failure comes after the event type was set
        int64_t stored_after;  // records stored by the case
    };
    // An absent member and one of the wrong kind answer differently: no property gives "no
    // property", whereas a null or an array gives DM_JSON_NO_REQUIRED_NODE. Strings are not
    // converted, so row_pos "1" fails; the "not convertible" texts are jsoncpp's own. Element
    // indexes count from 0: with two good elements before the 7, the error says index=2 and two
    // records stay.
    const set_case cases[] = {
        {R"({"fire_events":true,"type_name":"t","properties":[]})",
         R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]]})", false, 0},
        {R"({"proxy_id":"nope","fire_events":true,"type_name":"t","properties":[]})",
         R"({"error_messages":[["DM_RPC_PROXY_ID_IS_INVALID","nope"]]})", false, 0},
        {R"({"proxy_id":5,"fire_events":true,"type_name":"t","properties":[]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=proxy_id"]]})", false, 0},
        {R"({"proxy_id":"$1","type_name":"t","properties":[)" + element + "]}",
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR","no fire_events"]]})", false, 0},
        {R"({"proxy_id":"$1","fire_events":"yes","type_name":"t","properties":[)" + element + "]}",
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR","Value is not convertible to bool."]]})",
         false, 0},
        {R"({"proxy_id":"$1","fire_events":true,"properties":[)" + element + "]}",
         R"({"error_messages":[["DM_RPC_PARAMETER_IS_INVALID","no type_name"]]})", true, 0},
        {R"({"proxy_id":"$1","fire_events":true,"type_name":7,"properties":[]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=type_name"]]})", true, 0},
        {R"({"proxy_id":"$1","fire_events":true,"type_name":"t"})",
         R"({"error_messages":[["DM_RPC_PARAMETER_IS_INVALID","no properties"]]})", true, 0},
        {head + R"("properties":{"0":)" + element + "}}",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_ARRAY"]]})", true, 0},
        // A bad element: those before it stay stored, those after it are not looked at.
        {head + R"("properties":[)" + element + R"(,{"column_name":"a","property":{}},)" + element +
             "]}",
         R"({"error_messages":[["DM_RPC_NO_ROW_INDEX"]]})", true, 1},
        {head + R"("properties":[)" + element + "," + element + R"(,7,)" + element + "]}",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_NODE","index=2"]]})", true, 2},
        {head + R"("properties":[{"row_pos":1,"property":{}}]})",
         R"({"error_messages":[["DM_RPC_NO_COLUMN_NAME"]]})", true, 0},
        {head + R"("properties":[{"column_name":["a"],"row_pos":1,"property":{}}]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=column_name"]]})", true, 0},
        {head + R"("properties":[{"column_name":"a","row_pos":"1","property":{}}]})",
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR","Value is not convertible to Int64."]]})",
         true, 0},
        {head + R"("properties":[)" + element + R"(,{"column_name":"a","row_pos":1}]})",
         R"({"error_messages":[["DM_RPC_PARAMETER_IS_INVALID","no property"]]})", true, 1},
        {head + R"("properties":[{"column_name":"a","row_pos":1,"property":[1]}]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_NODE"]]})", true, 0},
        {head + R"("properties":[{"column_name":"a","row_pos":1,"property":null}]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_NODE"]]})", true, 0},
    };
    // The cases share one store, so the expected count is a running sum. It stays 0 through the
    // early cases, then goes to 1, 3 and finally 4.
    int64_t stored = 0;
    for (const set_case& c : cases) {
        const server::dm_request_outcome outcome = run("set_cell_property_data", c.param);
        SCOPED_TRACE(c.param);
        EXPECT_EQ(outcome.response, substitute(c.response) + "\n");
        // The event carries the response's errors plus the type and proxy id. When the failure
        // came too early for an event, the expected text is empty.
        EXPECT_EQ(
            without_header(outcome.event),
            c.event ? substitute(with_event_type(c.response, "property_updated")) + "\n" : "");
        stored += c.stored_after;
        EXPECT_EQ(records(), stored);
    }
    // The responses for a missing row_pos or column_name hold only a code; the log is where the
    // member's name appears. The log is looked at once, after all cases have run.
    EXPECT_TRUE(log_.has("error", "no fire_events"));
    EXPECT_TRUE(log_.has("error", "no row_pos"));
    EXPECT_TRUE(log_.has("error", "no column_name"));
    EXPECT_TRUE(log_.has("error", "no property"));
}

// A get sends no event, even when it fails. Nothing is stored beforehand, so each error comes from
// the request alone and not from the data.
TEST_F(dm_cell_property_ops, get_failures) {
    // A get without type_name answers a reading error, unlike a set, which answers
    // DM_RPC_PARAMETER_IS_INVALID for the same omission.
    const char* no_type =
        R"({"error_messages":[["DM_DB_FAILED_READING_PROPERTY","no type_name"]]})";
    run_steps({
        {"get_cell_property_data", R"({"type_name":"t","column_names":[]})",
         R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]]})", ""},
        {"get_cell_property_data", R"({"proxy_id":"nope","type_name":"t","column_names":[]})",
         R"({"error_messages":[["DM_RPC_PROXY_ID_IS_INVALID","nope"]]})", ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","column_names":["a"]})", no_type, ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"t"})",
         R"({"error_messages":[["DM_RPC_NO_COLUMN_NAME"]]})", ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"t","column_names":"a"})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_ARRAY"]]})", ""},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"t","column_names":["a",1]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","index=1"]]})", ""},
        {"get_cell_property_data",
         R"({"proxy_id":"$1","type_name":"t","column_names":["a"],"max_row_num":"x"})",
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR","Value is not convertible to Int64."]]})",
         ""},
    });
}

// Column names and type name each narrow a delete, and both together must match. Leaving both out
// deletes all records of the proxy, while an empty column list deletes none.
TEST_F(dm_cell_property_ops, delete_restrictions) {
    // Two types over columns a, b and "" for each proxy.
    std::string properties;
    // Builds three elements that differ only in column name. The empty name is included so that a
    // later case can tell it from an absent one.
    for (const char* column : {"a", "b", ""}) {
        properties += std::string(properties.empty() ? "" : ",") + R"({"column_name":")" + column +
                      R"(","row_pos":1,"property":{}})";
    }
    // Stores the three columns under the types t, u and "", which makes 9 records per proxy. It
    // takes the id itself, not a $ name.
    auto fill = [&](const std::string& proxy) {
        for (const char* type : {"t", "u", ""}) {
            run("set_cell_property_data", R"({"proxy_id":")" + proxy +
                                              R"(","fire_events":false,"type_name":")" + type +
                                              R"(","properties":[)" + properties + "]}");
        }
    };
    fill(values_[0]);
    fill(values_[1]);
    // 2 proxies x 3 types x 3 columns. The counts below all start from this, so the test stops
    // here if a set failed.
    ASSERT_EQ(records(), 18);
    const char* deleted = R"({"event_type_id":"deleted","proxy_ids":["$1"]})";
    struct delete_case {
        std::string param;
        std::string response;
        std::string event;
        int64_t left;  // records of $1 left
    };
    // The cases run in order on the same records. After the failures $1 still has 9. Removing
    // ""/"" leaves 8, and a/t leaves 7. Columns b and a without a type then take the five left in
    // those columns, leaving ""/t and ""/u, and type u takes one more. A bad element spoils the
    // whole request: with "a" ahead of the {} at index 1, no a record is deleted.
    const delete_case cases[] = {
        {R"({"proxy_id":"$1","column_names":[]})", "{}", deleted, 9},
        {R"({"proxy_id":"$1","column_names":["a",{}]})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","index=1"]]})",
         with_event_type(R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","index=1"]]})",
                         "deleted"),
         9},
        {R"({"proxy_id":"$1","column_names":"a"})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_ARRAY"]]})",
         with_event_type(R"({"error_messages":[["DM_JSON_NO_REQUIRED_ARRAY"]]})", "deleted"), 9},
        {R"({"proxy_id":"$1","type_name":1})",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=type_name"]]})",
         with_event_type(R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=type_name"]]})",
                         "deleted"),
         9},
        // An empty name restricts to that name; it is not taken as absent.
        {R"({"proxy_id":"$1","column_names":[""],"type_name":""})", "{}", deleted, 8},
        {R"({"proxy_id":"$1","column_names":["a"],"type_name":"t"})", "{}", deleted, 7},
        {R"({"proxy_id":"$1","column_names":["b","a"]})", "{}", deleted, 2},
        {R"({"proxy_id":"$1","type_name":"u"})", "{}", deleted, 1},
        {R"({"proxy_id":"$1"})", "{}", deleted, 0},
    };
    for (const delete_case& c : cases) {
        SCOPED_TRACE(c.param);
        const server::dm_request_outcome outcome = run("delete_cell_property_data", c.param);
        EXPECT_EQ(outcome.response, substitute(c.response) + "\n");
        EXPECT_EQ(without_header(outcome.event), substitute(c.event) + "\n");
        EXPECT_EQ(records("proxy_id = '$1'"), c.left);
        EXPECT_EQ(records("proxy_id = '$2'"), 9);  // the other proxy's stay
    }
    // Without a proxy id a delete still sends its event, where a set sends none. The event has no
    // proxy_ids member, so with_event_type does not fit here.
    run_steps({{"delete_cell_property_data", R"({"column_names":["a"]})",
                R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]]})",
                R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]],"event_type_id":"deleted"})"}});
}

// Deleting a proxy leaves its cell properties in the table. A get then refuses the id, but a
// delete takes it without asking for a live proxy, so the records can still be removed.
TEST_F(dm_cell_property_ops, properties_outlive_their_proxy) {
    run_steps({
        {"set_cell_property_data",
         R"({"proxy_id":"$1","fire_events":false,"type_name":"t","properties":[)"
         R"({"column_name":"a","row_pos":1,"property":{"v":1}}]})",
         "{}", ""},
        {"delete_proxy", R"({"proxy_id":"$1"})", "{}",
         R"({"event_type_id":"deleted","propagate_proxy_ids":[],"proxy_ids":["$1"]})"},
        {"get_cell_property_data", R"({"proxy_id":"$1","type_name":"t","column_names":["a"]})",
         R"({"error_messages":[["DM_RPC_PROXY_ID_IS_INVALID","$1"]]})", ""},
    });
    // The record is still there although the get above could not reach it.
    EXPECT_EQ(records(), 1);
    run_steps({{"delete_cell_property_data", R"({"proxy_id":"$1"})", "{}",
                R"({"event_type_id":"deleted","proxy_ids":["$1"]})"}});
    EXPECT_EQ(records(), 0);
}

}  // namespace
}  // namespace qel::dm::test
