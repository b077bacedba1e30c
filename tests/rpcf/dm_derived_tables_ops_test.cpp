// The derived-table operations in process: the key values their events carry, NaN keys, what
// stays registered after a failure, and the log lines of failures.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

class dm_derived_tables_ops_test : public qel::dm::test::dm_rpcf_fixture {
  protected:
    void SetUp() override {
        dm_rpcf_fixture::SetUp();
        std::filesystem::create_directory(dir_.path() / "tables");
        qel::dm::util::dm_server_state::set_table_data_url("file://" + dir_.file("tables"));
        dm_persistent_data_manager::store_table_data("t", table_.path(), 10, true);
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", "t", proxy_);
    }

    // The derived files written so far, each checked to be registered.
    size_t registered_files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "tables")) {
            std::string id;
            EXPECT_TRUE(
                dm_persistent_data_manager::load_table_id("file://" + entry.path().string(), id))
                << entry.path();
            ++n;
        }
        return n;
    }

    // Runs a request with the given session id.
    qel::dm::server::dm_request_outcome run_in_session(const std::string& session,
                                                       const std::string& type,
                                                       const std::string& param) {
        const std::string text = R"({"session_id":")" + session + R"(","request_type":")" + type +
                                 R"(","request_id":"R1","request_param":)" + param + "}";
        qel::dm::server::dm_request_outcome outcome;
        qel::dm::server::dm_request_processor().process("client-1", text, outcome);
        return outcome;
    }

    // The "key_column_values" of each new proxy of a "make_sub_data_proxy_by_key" event, in
    // group order, each as compact JSON.
    static std::vector<std::string> keys_in_order(const std::string& event) {
        const Json::Value e = parse(event);
        std::vector<std::string> out;
        for (const Json::Value& id : e["response_param"]["proxy_ids"]) {
            out.push_back(compact(e["response_param"]["keys"][id.asString()]));
        }
        return out;
    }

    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    dm_engine_test_table table_{{{"k", int_t, {1, 2, 1, std::nullopt, 2}, {}, {}},
                                 {"c", category_t, {}, {}, {"a", "b", "a", "", "b"}},
                                 {"r", double_t, {}, {0.5, nan, nan, inf, 0.5}, {}}}};
    std::string proxy_;
};

TEST_F(dm_derived_tables_ops_test, sub_data_keys_follow_the_groups) {
    struct key_case {
        const char* what;
        const char* columns;
        std::vector<std::string> keys;
    };
    const std::vector<key_case> cases = {
        {"integer keys; a missing one is null", R"(["k"])", {"[1]", "[2]", "[null]"}},
        {"NaN keys: each row a group of its own; missing reals null",
         R"(["r"])",
         {"[0.5]", "[null]", "[null]", "[null]"}},
        {"two keys", R"(["c","k"])", {"[\"a\",1]", "[\"b\",2]", "[\"\",null]"}},
        {"no keys: one group with empty key values", "[]", {"[]"}},
    };
    for (const key_case& c : cases) {
        const auto outcome =
            run("make_sub_data_proxy_by_key",
                R"({"proxy_id":")" + proxy_ + R"(","column_names":)" + c.columns + "}");
        EXPECT_EQ(outcome.response, "{}\n") << c.what;
        EXPECT_EQ(keys_in_order(outcome.event), c.keys) << c.what << "\n" << outcome.event;
    }
}

TEST_F(dm_derived_tables_ops_test, sub_data_nan_rows_keep_their_own_rows) {
    const auto outcome = run("make_sub_data_proxy_by_key",
                             R"({"proxy_id":")" + proxy_ + R"(","column_names":["r"]})");
    const Json::Value e = parse(outcome.event);
    ASSERT_EQ(e["response_param"]["proxy_ids"].size(), 4u) << outcome.event;
    // Groups: 0.5 (rows 0 and 4), NaN (row 1), NaN (row 2), missing (row 3).
    const std::vector<std::vector<size_t>> expected = {{0, 4}, {1}, {2}, {3}};
    for (Json::ArrayIndex g = 0; g < 4; ++g) {
        std::vector<size_t> index;
        dm_persistent_data_manager::load_table_index(e["response_param"]["data_ids"][g].asString(),
                                                     index);
        EXPECT_EQ(index, expected[g]) << g;
    }
}

TEST_F(dm_derived_tables_ops_test, groups_saved_before_a_failure_stay_registered) {
    // The empty session fails when the first child proxy is stored, after its table was saved.
    const auto outcome = run_in_session("", "make_sub_data_proxy_by_key",
                                        R"({"proxy_id":")" + proxy_ + R"(","column_names":["k"]})");
    EXPECT_NE(outcome.response.find("DM_SYS_SESSION_ID_IS_INVALID"), std::string::npos)
        << outcome.response;
    EXPECT_EQ(registered_files(), 1u);
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_make_sub_data_proxy_by_key:95) )"),
              std::string::npos)
        << log_.text();
}

TEST_F(dm_derived_tables_ops_test, selection_as_table_fails_before_writing_on_bad_input) {
    run("select_data_by",
        R"({"proxy_id":")" + proxy_ + R"(","conditions":[{"column_name":"c","values":["a"]}]})");
    const auto bad = run("get_select_data_as_table",
                         R"({"proxy_id":")" + proxy_ + R"(","condition_column_names":["x"]})");
    EXPECT_NE(bad.response.find("DM_RPC_COLUMN_NAME_IS_INVALID"), std::string::npos);
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_get_select_data_as_table:74) )"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(registered_files(), 0u);
    const auto good = run("get_select_data_as_table", R"({"proxy_id":")" + proxy_ + R"("})");
    EXPECT_EQ(parse(good.response)["response_param"]["length"].asInt(), 2) << good.response;
    EXPECT_EQ(registered_files(), 1u);
}

}  // namespace
