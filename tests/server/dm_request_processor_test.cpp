// The request processor, the dispatch table and the operation framework, in process.
#include "qel/dm/server/dm_request_processor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_server_state.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::server {
namespace {

using rpcf::dm_rpc_function_table;
using util::dm_server_state;

// Builds a request text with the fixed session id "S" and request id "R1" that the expected
// answers below repeat. `param` is spliced in as raw JSON and `type` is only put between quotes,
// with no escaping, so neither may hold text that breaks the document. For example,
// envelope("sync_echo", "{}") gives
// {"session_id":"S","request_type":"sync_echo","request_id":"R1","request_param":{}}.
std::string envelope(const std::string& type, const std::string& param) {
    return R"({"session_id":"S","request_type":")" + type +
           R"(","request_id":"R1","request_param":)" + param + "}";
}

// The text of the dm_exception `body` raises, or "" when it raises none.
template <typename F>
std::string failure_of(F body) {
    // Only dm_exception is turned into text. Another exception type passes through and fails the
    // calling test instead of looking like an expected refusal.
    try {
        body();
    } catch (const util::dm_exception& e) {
        return e.what();
    }
    return "";
}

// Runs requests through a processor in process, with the dispatch table built and a known server
// id set before each test.
class dm_request_processor_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // Other tests here clear the table, which is shared by the whole process, so each test
        // builds it again. Building a table that is already built changes nothing.
        dm_rpc_function_table::build();
        // This id comes back as "data_manager_server_id" in the expected events, so the two must
        // be changed together.
        dm_server_state::set_server_id("srv");
    }
    // Drops the server id so that it does not carry over into later tests. The function table
    // stays built.
    void TearDown() override { dm_server_state::clear(); }

    // Uses a new processor and a new outcome for each request, so a field left from one case
    // cannot satisfy the checks of the next.
    dm_request_outcome process(const std::string& text) {
        dm_request_outcome outcome;
        dm_request_processor().process("client-1", text, outcome);
        return outcome;
    }
};

// Pins the exact bytes of both documents. A synchronous operation answers in the response alone.
// An asynchronous one answers "{}" and puts its result in the event, but when it fails its errors
// go into both. Members come out in alphabetical order and each document ends in a newline.
TEST_F(dm_request_processor_test, operations_answer_through_response_and_event) {
    struct processor_case {
        std::string text;
        std::string response;
        std::string event;
    };
    // An empty `event` means that no event is produced. The "Sync_Echo" row shows that type names
    // are matched with their case, and the "make error" row shows that two errors of one operation
    // are both kept, in order.
    const processor_case cases[] = {
        {envelope("sync_echo", R"({"message":"hello"})"),
         "{\"response_param\":{\"message\":\"hello\"}}\n", ""},
        {envelope("async_echo", R"({"message":"hello"})"), "{}\n",
         R"({"data_manager_server_id":"srv","event_type_id":"echoed","request_id":"R1",)"
         R"("request_type":"async_echo","response_param":{"message":"hello"},"session_id":"S"})"
         "\n"},
        {envelope("async_echo", R"({"message":"make error"})"),
         R"({"error_messages":[["DM_ERROR_1","10!=20"],["DM_ERROR_2","20abc"]]})"
         "\n",
         R"({"data_manager_server_id":"srv","error_messages":[["DM_ERROR_1","10!=20"],)"
         R"(["DM_ERROR_2","20abc"]],"event_type_id":"echoed","request_id":"R1",)"
         R"("request_type":"async_echo","session_id":"S"})"
         "\n"},
        {envelope("sync_echo", "{}"),
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=message"]]})"
         "\n",
         ""},
        {envelope("no_such_request", "{}"),
         R"({"error_messages":[["DM_SYS_REQUEST_IS_INVALID","no_such_request"]]})"
         "\n",
         ""},
        {envelope("Sync_Echo", R"({"message":"x"})"),
         R"({"error_messages":[["DM_SYS_REQUEST_IS_INVALID","Sync_Echo"]]})"
         "\n",
         ""},
        // Built-ins never reach an operation; their response is empty.
        {envelope("register_at_session", R"({"session_id":"T"})"), "{}\n", ""},
        {envelope("unregister_at_session", "{}"), "{}\n", ""},
        {envelope("shutdown_server", "{}"), "{}\n", ""},
    };
    for (const auto& c : cases) {
        const dm_request_outcome outcome = process(c.text);
        EXPECT_EQ(outcome.response, c.response) << c.text;
        EXPECT_EQ(outcome.event, c.event) << c.text;
        // A failed operation is still an answered request: its errors are in `response`, and
        // `error` stays empty. `error` is filled when the envelope itself cannot be read, as the
        // next test shows.
        EXPECT_EQ(outcome.error, "") << c.text;
        EXPECT_EQ(outcome.session_id, "S");
        EXPECT_EQ(outcome.request_id, "R1");
    }
    // The session to register comes from inside request_param ("T") and is kept apart from the
    // envelope's own session id ("S").
    EXPECT_EQ(process(envelope("register_at_session", R"({"session_id":"T"})")).param_session_id,
              "T");
    // Leaving the inner session_id out is accepted and gives an empty text. Giving it as a number
    // is refused, as the next test shows.
    EXPECT_EQ(process(envelope("register_at_session", "{}")).param_session_id, "");
}

// When the envelope cannot be read there is no response and no event, only the error text in the
// outcome.
TEST_F(dm_request_processor_test, unreadable_envelope_leaves_no_response) {
    // Each text is paired with the one error it must give. "{}" lacks all four members yet names
    // only session_id, so reading stops at the first failure. A numeric request_id such as 7 is
    // refused, not converted to text.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", R"([["DM_JSON_NO_REQUIRED_STRING","key=session_id"]])"},
        {"not json", R"([["DM_JSON_EXPRESSION_IS_INVALID"]])"},
        {"[1]", R"([["DM_JSON_NO_REQUIRED_NODE"]])"},
        {R"({"session_id":"S","request_type":"sync_echo","request_id":"R1"})",
         R"([["DM_JSON_NO_REQUIRED_NODE","key=request_param"]])"},
        {R"({"session_id":"S","request_type":"sync_echo","request_id":7,"request_param":{}})",
         R"([["DM_JSON_NO_REQUIRED_STRING","key=request_id"]])"},
        {envelope("register_at_session", R"({"session_id":5})"),
         R"([["DM_JSON_NO_REQUIRED_STRING","key=session_id"]])"},
    };
    for (const auto& [text, error] : cases) {
        const dm_request_outcome outcome = process(text);
        EXPECT_EQ(outcome.response, "") << text;
        EXPECT_EQ(outcome.event, "") << text;
        EXPECT_EQ(outcome.error, error) << text;
    }
    // What was read before the failure stays.
    const dm_request_outcome partial =
        process(R"({"session_id":"S","request_type":"shutdown_server","request_id":"R1"})");
    // Only request_param is missing from this text, so the type had already been read when the
    // failure came.
    EXPECT_EQ(partial.request_type, "shutdown_server");
    // shutdown_server answers "{}" when its envelope is complete. Here the envelope fails first,
    // so even a built-in gets no response.
    EXPECT_EQ(partial.response, "");
}

// The 44 request types of the protocol, then those of brushing, batched statistics and column
// metadata.
TEST(dm_rpc_function_table_test, holds_the_forty_four_request_types_in_order_then_the_others) {
    // The order of the rows is part of what is checked, so a new row inserted in the middle breaks
    // the index checks below.
    const auto& rows = dm_rpc_function_table::rows();
    // An assertion that ends the test, because the indexing below would read past the end of a
    // shorter table.
    ASSERT_EQ(rows.size(), 48u);
    // Sets drop duplicates, so a set as large as the table proves that no type and no number is
    // used twice.
    std::set<std::string> types;
    std::set<int> numbers;
    for (const auto& row : rows) {
        types.insert(row.request_type);
        numbers.insert(row.number);
    }
    EXPECT_EQ(types.size(), 48u);
    EXPECT_EQ(numbers.size(), 48u);
    EXPECT_STREQ(rows.front().request_type, "sync_echo");
    // A row's number is not its position: index 34 holds number 55, while index 43 holds number
    // 54. Code that needs the number has to read it from the row.
    EXPECT_STREQ(rows[34].request_type, "delete_session");
    EXPECT_EQ(rows[34].number, 55);
    EXPECT_STREQ(rows[43].request_type, "start_session");
    EXPECT_EQ(rows[43].number, 54);
    EXPECT_STREQ(rows[44].request_type, "make_brush_index");
    EXPECT_STREQ(rows[45].request_type, "get_brush_counts");
    EXPECT_STREQ(rows[46].request_type, "calc_statistics_by");
    EXPECT_STREQ(rows.back().request_type, "get_column_metadata");
    // The built-ins have rows of their own and must not appear among these.
    for (const auto& type : {"shutdown_server", "register_at_session", "unregister_at_session"})
        EXPECT_EQ(types.count(type), 0u) << type;
}

// Built-ins are recognised by builtin_of and listed by builtin_rows, but they have no operation to
// create. The rows of the main table are all on the worker side.
TEST(dm_rpc_function_table_test, builtins_are_master_rows_without_operation) {
    using rpcf::dm_rpc_builtin;
    using rpcf::dm_rpc_side;
    struct builtin_case {
        const char* type;
        dm_rpc_builtin builtin;
    };
    // The match is exact: a capital letter, a trailing blank or an empty text gives `none`, and so
    // does an ordinary type such as sync_echo.
    const builtin_case cases[] = {
        {"shutdown_server", dm_rpc_builtin::shutdown_server},
        {"register_at_session", dm_rpc_builtin::register_at_session},
        {"unregister_at_session", dm_rpc_builtin::unregister_at_session},
        {"Shutdown_server", dm_rpc_builtin::none},
        {"register_at_session ", dm_rpc_builtin::none},
        {"sync_echo", dm_rpc_builtin::none},
        {"", dm_rpc_builtin::none},
    };
    dm_rpc_function_table::clear();  // built-ins are known before the table is built
    for (const auto& c : cases) {
        EXPECT_EQ(dm_rpc_function_table::builtin_of(c.type), c.builtin) << c.type;
    }
    // The table has to be back before the loops below, which look types up and walk its rows.
    dm_rpc_function_table::build();
    for (const auto& row : dm_rpc_function_table::builtin_rows()) {
        EXPECT_EQ(row.side(), dm_rpc_side::master) << row.request_type;
        // Zero is the answer for a type that is not in the main table, so a built-in looks the
        // same as an unknown type here.
        EXPECT_EQ(dm_rpc_function_table::number_of(row.request_type), 0) << row.request_type;
        // Asking for a built-in's operation raises the same error as an unknown type, so callers
        // must test builtin_of before they create a function.
        EXPECT_EQ(failure_of([&] { dm_rpc_function_table::create_function(row.request_type); }),
                  std::string(R"([["DM_SYS_REQUEST_IS_INVALID",")") + row.request_type + "\"]]");
    }
    for (const auto& row : dm_rpc_function_table::rows()) {
        EXPECT_EQ(row.side(), dm_rpc_side::worker) << row.request_type;
        // A row without a factory has no operation to locate, so its source and log line are not
        // checked.
        if (row.factory == nullptr) continue;
        // The source name is derived from the type: the row for sync_echo must say dm_sync_echo.
        // Renaming a request type therefore means changing both columns of its row.
        EXPECT_EQ(std::string(row.source), std::string("dm_") + row.request_type);
        EXPECT_GT(row.log_line, 0) << row.request_type;
    }
}

TEST_F(dm_request_processor_test, failed_operation_logs_its_rows_location) {
    // Has to exist before the request runs, or the line logged by the failure would be missed.
    test::dm_log_capture log;
    const dm_request_outcome outcome =
        process(envelope("async_echo", R"({"message":"make error"})"));
    // Confirms that the request got as far as producing an event, so the log line belongs to a
    // failed operation and not to a refused envelope.
    EXPECT_NE(outcome.event, "");
    // The raw string keeps the backslashes as they are. The blanks just inside its delimiters are
    // part of the text looked for.
    EXPECT_NE(log.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_async_echo:49) )"),
              std::string::npos)
        << log.text();
}

// Walks the table through its states: built twice, searched with near misses, cleared and built
// again.
TEST(dm_rpc_function_table_test, lookup_is_exact_and_leaves_no_trace) {
    dm_rpc_function_table::build();
    dm_rpc_function_table::build();  // again: no change
    EXPECT_NE(dm_rpc_function_table::create_function("sync_echo"), nullptr);
    EXPECT_EQ(dm_rpc_function_table::number_of("async_echo"), 2);
    for (const std::string type : {"Sync_echo", "sync_echo ", "", "echo"}) {
        // An empty type is left out of the error's parameters, so "" expects
        // [["DM_SYS_REQUEST_IS_INVALID"]], while "echo" expects
        // [["DM_SYS_REQUEST_IS_INVALID","echo"]].
        EXPECT_EQ(
            failure_of([&] { dm_rpc_function_table::create_function(type); }),
            "[[\"DM_SYS_REQUEST_IS_INVALID\"" + (type.empty() ? "" : ",\"" + type + "\"") + "]]")
            << type;
        // Asked after the failed create, so it also shows that the failed lookup did not add the
        // type to the table.
        EXPECT_EQ(dm_rpc_function_table::number_of(type), 0) << type;
    }
    // A row without an operation yet answers as unknown, and stays in the table.
    for (const auto& row : dm_rpc_function_table::rows()) {
        if (row.factory != nullptr) continue;
        EXPECT_EQ(failure_of([&] { dm_rpc_function_table::create_function(row.request_type); }),
                  std::string(R"([["DM_SYS_REQUEST_IS_INVALID",")") + row.request_type + "\"]]");
        // The number is still found although no operation can be created, so a non-zero number
        // does not prove that a request can be run.
        EXPECT_EQ(dm_rpc_function_table::number_of(row.request_type), row.number);
    }
    dm_rpc_function_table::clear();
    EXPECT_FALSE(dm_rpc_function_table::is_built());
    // After a clear, even a known type is refused with a dm_exception instead of returning null.
    EXPECT_FALSE(failure_of([] { dm_rpc_function_table::create_function("sync_echo"); }).empty());
    // Leaves the shared table built for whatever test runs next in this process.
    dm_rpc_function_table::build();
    EXPECT_TRUE(dm_rpc_function_table::is_built());
}

// Covers how one parameter object fills two separate documents, the response and the event.
TEST(dm_rpc_parameter_test, response_param_is_made_once_and_errors_go_to_both_documents) {
    rpcf::dm_rpc_parameter param("c1");
    EXPECT_EQ(param.get_client_id(), "c1");
    param.get_response_param()->set_string("a", "1");
    // The second call must return the node made by the first. A new node would lose "a", and the
    // expected text holds both members.
    param.get_response_param()->set_string("b", "2");
    param.get_event_response_param()->set_int("n", 3);
    // Errors add up in the order they are set, and they do not remove a response_param that is
    // already there.
    param.set_error(util::dm_exception(util::DM_RPC_NO_PROXY_ID));
    // An exception that is not a dm_exception gets a general code, with its what() text as the
    // parameter.
    param.set_error(std::runtime_error("boom"));
    std::string response, event;
    param.get_response_text(response);
    param.get_event_text(event);
    EXPECT_EQ(response,
              R"({"error_messages":[["DM_RPC_NO_PROXY_ID"],["DM_SYS_UNKNOWN_ERRROR","boom"]],)"
              R"("response_param":{"a":"1","b":"2"}})"
              "\n");
    EXPECT_EQ(event,
              R"({"error_messages":[["DM_RPC_NO_PROXY_ID"],["DM_SYS_UNKNOWN_ERRROR","boom"]],)"
              R"("response_param":{"n":3}})"
              "\n");
    // The event document has content by now, yet has_event is false, so content alone does not
    // make an event.
    EXPECT_FALSE(param.has_event());
    // A "response_param" of another kind is refused.
    param.get_response_node()->set_int("response_param", 1);
    // The member is now the number 1. The call raises an error and does not replace it with a new
    // node.
    EXPECT_EQ(failure_of([&] { param.get_response_param(); }), R"([["DM_JSON_NO_REQUIRED_NODE"]])");
}

// The helpers that need the persistent store, over a store of their own.
class dm_rpc_helpers_test : public ::testing::Test {
  protected:
    using store = persistent::dm_persistent_data_manager;
    // Stores a table and a chain of three proxies, root, child and grandchild. Each call uses the
    // id left by the one before it, so the order cannot change.
    void SetUp() override {
        store::initialize(dir_.file("persistent_data.db"));
        store::store_table_data(table_id_, "file:///t.kcf", 10, true);
        store::store_table_data_proxy("S", "c1", table_id_, root_);
        store::store_child_proxy("S", "c1", root_, child_);
        store::store_child_proxy("S", "c1", child_, grandchild_);
    }
    // Runs before the fixture's members are destroyed, so the store is closed while its directory
    // object still exists.
    void TearDown() override { store::terminate(); }

    // Makes a new parameter object holding the given request_param and returns a reference to it.
    // The next call replaces that object, so a reference from an earlier call must not be used
    // afterwards.
    rpcf::dm_rpc_parameter& request(const std::string& param_json) {
        param_ = std::make_unique<rpcf::dm_rpc_parameter>("c1");
        param_->get_request().parse(envelope("x", param_json));
        return *param_;
    }

    test::dm_test_temp_dir dir_;
    // Only table_id_ has a value here. The three proxy ids start empty and are filled by SetUp.
    std::string table_id_ = "t1", root_, child_, grandchild_;
    std::unique_ptr<rpcf::dm_rpc_parameter> param_;
};

// Ids must exist in the store as well as have the right JSON kind, and each kind of failure has
// its own error.
TEST_F(dm_rpc_helpers_test, proxy_ids_are_checked_against_the_store) {
    std::string id;
    rpcf::get_proxy_id(request(R"({"proxy_id":")" + child_ + "\"}"), id);
    EXPECT_EQ(id, child_);
    std::vector<std::string> ids;
    rpcf::get_proxy_ids(request(R"({"proxy_ids":[")" + root_ + "\",\"" + grandchild_ + "\"]}"),
                        ids);
    // The ids come back in the order of the request, whatever their place in the proxy tree.
    EXPECT_EQ(ids, (std::vector<std::string>{root_, grandchild_}));

    // A missing proxy_id gives the RPC error, while one of the wrong kind gives the JSON error
    // that names the key.
    const std::pair<std::string, std::string> id_cases[] = {
        {"{}", R"([["DM_RPC_NO_PROXY_ID"]])"},
        {R"({"proxy_id":"nope"})", R"([["DM_RPC_PROXY_ID_IS_INVALID","nope"]])"},
        {R"({"proxy_id":3})", R"([["DM_JSON_NO_REQUIRED_STRING","key=proxy_id"]])"},
    };
    for (const auto& [param, what] : id_cases) {
        const std::string& text = param;  // clang 14 cannot capture a structured binding
        EXPECT_EQ(failure_of([&] { rpcf::get_proxy_id(request(text), id); }), what) << param;
    }
    // For the list it is the empty array that gives DM_RPC_NO_PROXY_ID, while a missing key gives
    // the JSON error. One unknown id refuses the whole list, even after a valid one.
    const std::pair<std::string, std::string> ids_cases[] = {
        {R"({"proxy_ids":[]})", R"([["DM_RPC_NO_PROXY_ID"]])"},
        {R"({"proxy_ids":"x"})", R"([["DM_JSON_NO_REQUIRED_ARRAY","key=proxy_ids"]])"},
        {"{}", R"([["DM_JSON_NO_REQUIRED_ARRAY","key=proxy_ids"]])"},
        {R"({"proxy_ids":[")" + root_ + R"(","nope"]})",
         R"([["DM_RPC_PROXY_ID_IS_INVALID","nope"]])"},
    };
    for (const auto& [param, what] : ids_cases) {
        const std::string& text = param;  // clang 14 cannot capture a structured binding
        EXPECT_EQ(failure_of([&] { rpcf::get_proxy_ids(request(text), ids); }), what) << param;
    }
}

TEST_F(dm_rpc_helpers_test, event_proxy_ids_are_unique_but_propagated_ids_repeat) {
    // The reference stays valid because request is not called again in this test.
    auto& param = request("{}");
    rpcf::add_event_proxy_id("a", param);
    rpcf::add_event_proxy_id("a", param);
    // "a" is already listed, so only "b" and "c" are added, and the list becomes a, b, c.
    rpcf::add_event_proxy_ids(std::vector<std::string>{"b", "a", "c"}, param);
    // The root goes into proxy_ids and its descendants into propagate_proxy_ids. Two calls list
    // the root once but give child, grandchild, child, grandchild.
    rpcf::add_event_proxy_id_with_descendants(root_, param);
    rpcf::add_event_proxy_id_with_descendants(root_, param);
    std::string event;
    param.get_event_text(event);
    EXPECT_EQ(event, R"({"propagate_proxy_ids":[")" + child_ + "\",\"" + grandchild_ + "\",\"" +
                         child_ + "\",\"" + grandchild_ + R"("],"proxy_ids":["a","b","c",")" +
                         root_ + "\"]}\n");
}

TEST_F(dm_rpc_helpers_test, register_table_url_refuses_unreadable_files) {
    std::string table_id;
    const std::string missing = "file://" + dir_.file("missing.kcf");
    // Nothing was written at this path, and the error carries the whole url, not the bare path.
    EXPECT_EQ(failure_of([&] { rpcf::register_table_url(missing, table_id); }),
              R"([["DM_RPC_URL_IS_INVALID",")" + missing + "\"]]");
    // A url already registered answers its table id without looking at the file's kind.
    const std::string present = "file://" + dir_.write("t.kcf", "x");
    const std::string first = "t2";
    // Registers the url under "t2" directly in the store. The file holds only "x", so the success
    // below has to come from this entry.
    store::store_table_data(first, present, 10, true);
    ASSERT_TRUE(rpcf::register_table_url(present, table_id));
    EXPECT_EQ(table_id, first);
}

}  // namespace
}  // namespace qel::dm::server
