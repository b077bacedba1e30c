// Paging, filter and sort operations end to end: a real dm_server on a loopback port, two clients
// registered at one session; the second sees the events of the first's changes.
#include <gtest/gtest.h>

#include <string>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// Drives one server through two client connections, with setup building a chain of table, proxy
// and child proxy that both tests work on. Changes are made on the parent proxy through the first
// client, then checked through the child, the second client or both. The fixture remembers the id
// of the latest request, and events are matched against it. Each change therefore has to have its
// events read from both clients before the next request goes out, or a leftover event would be
// taken for a reply.
class DmProxyOpsE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<dm_test_server>();
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        a_ = server_->connect();
        b_ = server_->connect();
        ASSERT_TRUE(a_->is_connected() && b_->is_connected());
        // Column "c" holds indexes into its string list, so 0,1,0,1,1 reads x,y,x,y,y and "y"
        // matches the ids 1, 3 and 4.
        table_path_ = server_->folder().write(
            "t.kcf", make_kcf_file({{"id", 2, {0, 1, 2, 3, 4}, {}, {}},
                                    {"c", 1, {0, 1, 0, 1, 1}, {}, {"x", "y"}}}));
        for (auto* c : {a_.get(), b_.get()})
            call(*c, "register_at_session", R"({"session_id":"s1"})");
        const std::string table =
            call(*a_, "register_table",
                 R"({"resource_url":")" + table_path_ + R"("})")["response_param"]["table_id"]
                .asString();
        proxy_ = call(*a_, "create_proxy",
                      R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
                     .asString();
        // The child refers to the proxy, not the table, so a change to the proxy has to propagate
        // to show up here.
        child_ = call(*a_, "create_proxy",
                      R"({"ref_id":")" + proxy_ + R"("})")["response_param"]["proxy_id"]
                     .asString();
        // An answer without an id reads as an empty string through the JSON lookups, so this stops
        // the test before it runs on a broken chain.
        ASSERT_EQ(child_.size(), 36u);
    }

    Json::Value call(dm_wire_client& c, const std::string& type, const std::string& param) {
        last_id_ = "req-" + std::to_string(++counter_);
        // Both clients split replies of this request (the other one receives its event).
        for (auto* client : {a_.get(), b_.get()}) client->expect_request_id(last_id_);
        EXPECT_TRUE(send(c, make_request(type, last_id_, "s1", param)));
        auto reply = next_reply(c);
        EXPECT_TRUE(reply.has_value()) << type;
        // A missing reply gives a null value, so the lookups chained onto the result yield nulls
        // instead of reading an empty optional.
        if (!reply) return Json::Value();
        // The sender must get its reply ahead of the event its own change causes.
        EXPECT_EQ(reply->kind, 'R') << type;
        return parse_json(reply->json);
    }
    Json::Value event(dm_wire_client& c) {
        auto reply = next_reply(c);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->kind, 'E');
        EXPECT_EQ(reply->request_id, last_id_);
        return parse_json(reply->json);
    }
    // `rest` is a list of JSON members without braces, inserted unescaped: proxy "p" and rest
    // "a":1 give {"proxy_id":"p","a":1}. An empty `rest` adds no comma, which the clear requests
    // rely on.
    std::string with_proxy(const std::string& proxy, const std::string& rest = "") {
        return R"({"proxy_id":")" + proxy + "\"" + (rest.empty() ? "" : "," + rest) + "}";
    }

    // Declared before the clients, so it is destroyed after them and the connections go first.
    std::unique_ptr<dm_test_server> server_;
    std::unique_ptr<dm_wire_client> a_, b_;
    std::string table_path_, proxy_, child_, last_id_;
    int counter_ = 0;
};

TEST_F(DmProxyOpsE2e, changes_reach_every_client_of_the_session) {
    struct change_case {
        const char* type;
        const char* params;
        const char* event_type;
        const char* child_ids;  // the child's rows afterwards
    };
    // The cases build on each other, so their order matters: the sort acts on the filtered rows
    // 1,3,4 and gives 4,3,1, and clearing the filter keeps the sort, giving 4,3,2,1,0.
    const change_case cases[] = {
        {"filter_data_by",
         R"("conditions":[{"column_name":"c","condition_type_id":"==","condition":"y"}])",
         "filtered", "[1,3,4]"},
        {"sort_data_by", R"("conditions":[{"column_name":"id","sort_type_id":"dsc"}])", "sorted",
         "[4,3,1]"},
        {"clear_filter", "", "filter_cleared", "[4,3,2,1,0]"},
        {"clear_sort", "", "sorting_cleared", "[0,1,2,3,4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const Json::Value response = call(*a_, c.type, with_proxy(proxy_, c.params));
        EXPECT_FALSE(response.isMember("error_messages")) << response;
        for (auto* client : {a_.get(), b_.get()}) {
            const Json::Value e = event(*client);
            EXPECT_EQ(e["event_type_id"].asString(), c.event_type);
            EXPECT_EQ(e["proxy_ids"][0].asString(), proxy_);
            EXPECT_EQ(e["propagate_proxy_ids"][0].asString(), child_);
        }
        // Read by the client that made no change, through the proxy that was not changed directly.
        const Json::Value page =
            call(*b_, "get_data", with_proxy(child_, R"("column_names":["id"])"));
        EXPECT_EQ(page["response_param"]["data"]["id"], parse_json(c.child_ids));
    }
    // Every event was read above, so anything still arriving would be a duplicate or a stray one.
    EXPECT_TRUE(no_reply_within(*b_, std::chrono::milliseconds(200)));
}

TEST_F(DmProxyOpsE2e, paging_counting_and_bad_requests_keep_the_server_serving) {
    call(*a_, "filter_data_by", with_proxy(proxy_, R"("conditions":[{"column_name":"id",
        "condition_type_id":">=","condition":1}])"));
    event(*a_);
    event(*b_);
    // The child has no filter of its own; the 4 comes from its parent's, which drops id 0.
    EXPECT_EQ(call(*a_, "get_filter_count", with_proxy(child_))["response_param"]["number"], 4);
    const Json::Value page = call(*a_, "get_data", with_proxy(proxy_, R"("column_names":["id","c"],
        "start_row_pos":1,"max_row_num":2)"));
    EXPECT_EQ(page["response_param"]["data"]["id"], parse_json("[2,3]"));
    EXPECT_EQ(page["response_param"]["data"]["c"], parse_json(R"(["x","y"])"));
    // Row indexes are positions among the filtered rows 1,2,3,4, not ids: ids 2 and 3 stand at
    // positions 1 and 2.
    EXPECT_EQ(page["response_param"]["row_indexes"], parse_json("[1,2]"));
    EXPECT_EQ(page["response_param"]["length"], 2);

    // Wrong shapes: an error answer each (an event for the changing ones), then the server goes on.
    const std::string bad[] = {
        R"("conditions":[{"column_name":"id","condition_type_id":"IN","condition":"x"}])",
        R"("conditions":[{"column_name":"id","condition_type_id":"==","condition":{"a":1}}])",
        R"("conditions":"x")",
    };
    for (const std::string& params : bad) {
        const Json::Value response = call(*a_, "filter_data_by", with_proxy(proxy_, params));
        EXPECT_TRUE(response.isMember("error_messages")) << params;
        EXPECT_EQ(event(*b_)["error_messages"], response["error_messages"]);
        // Its content is checked on the other client; here it is only taken off the connection so
        // the next call finds its reply first.
        event(*a_);
    }
    // The range is out of bounds at both ends; the answer is an empty page, although the proxy has
    // rows.
    const Json::Value huge = call(*a_, "get_data", with_proxy(proxy_, R"("column_names":["id"],
        "start_row_pos":-3,"max_row_num":9223372036854775807)"));
    EXPECT_EQ(huge["response_param"]["length"], 0);
    // Five rows, not the earlier four: the rejected filters did not leave the id >= 1 filter in
    // force.
    EXPECT_EQ(call(*a_, "get_filter_count", with_proxy(child_))["response_param"]["number"], 5);
}

}  // namespace
}  // namespace qel::dm::test
