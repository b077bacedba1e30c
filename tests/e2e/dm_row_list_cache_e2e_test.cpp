// Row lists kept in the memory of worker processes: a filter replaced through one worker is seen
// by the next page read through another, which kept the list of the filter before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

Json::Value ask(dm_wire_client& c, const std::string& type, const std::string& id,
                const std::string& param) {
    EXPECT_TRUE(send(c, make_request(type, id, "s1", param)));
    for (;;) {
        auto reply = next_reply(c);
        if (!reply.has_value()) {
            ADD_FAILURE() << "no answer to " << type;
            return Json::Value();
        }
        if (reply->kind == 'R' && reply->request_id == id) return parse_json(reply->json);
    }
}

std::vector<int> column_n(const Json::Value& answer) {
    std::vector<int> values;
    for (const auto& v : answer["response_param"]["data"]["n"]) values.push_back(v.asInt());
    return values;
}

std::string filter_n_at_least(const std::string& proxy, int bound) {
    return R"({"proxy_id":")" + proxy +
           R"(","conditions":[{"column_name":"n","condition_type_id":">=","condition":)" +
           std::to_string(bound) + "}]}";
}

TEST(DmRowListCacheThroughMaster, AFilterReplacedThroughOneWorkerIsSeenThroughTheOther) {
    std::string folder;
    dm_test_server server([&](Json::Value& ini) {
        make_master(ini, 2);
        folder = folder_of(ini);
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const std::string table =
        server.folder().write("t.kcf", make_kcf_file({{"n", 2, {1, 5, 2, 7, 3, 9}, {}, {}}}));

    auto c = server.connect();
    ASSERT_TRUE(c->is_connected());
    const Json::Value registered =
        ask(*c, "register_table", "r1", R"({"resource_url":")" + table + R"("})");
    const std::string table_id = registered["response_param"]["table_id"].asString();
    ASSERT_FALSE(table_id.empty()) << registered;
    const Json::Value created =
        ask(*c, "create_proxy", "r2", R"({"ref_id":")" + table_id + R"("})");
    const std::string proxy = created["response_param"]["proxy_id"].asString();
    ASSERT_FALSE(proxy.empty()) << created;
    const std::string page = R"({"proxy_id":")" + proxy + R"(","column_names":["n"]})";

    // One request at a time goes to the first worker, which keeps the list of n >= 5.
    ask(*c, "filter_data_by", "r3", filter_n_at_least(proxy, 5));
    EXPECT_EQ(column_n(ask(*c, "get_data", "r4", page)), (std::vector<int>{5, 7, 9}));

    // While the first worker waits on an echo, the filter is replaced through the second.
    auto busy = server.connect();
    ASSERT_TRUE(busy->is_connected());
    ASSERT_TRUE(send(*busy, make_request("sync_echo", "w1", "s1", R"({"message":"wait"})")));
    std::this_thread::sleep_for(300ms);
    ask(*c, "filter_data_by", "r5", filter_n_at_least(proxy, 3));
    EXPECT_EQ(column_n(ask(*c, "get_data", "r6", page)), (std::vector<int>{5, 7, 3, 9}));
    auto waited = next_reply(*busy, 30s);
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->request_id, "w1");

    // The first worker is free again and answers the next page: the rows of the new filter.
    EXPECT_EQ(column_n(ask(*c, "get_data", "r7", page)), (std::vector<int>{5, 7, 3, 9}));
    EXPECT_EQ(ask(*c, "get_filter_count", "r8",
                  R"({"proxy_id":")" + proxy + R"("})")["response_param"]["number"]
                  .asInt(),
              4);
    // Both workers answered: the second one really was used.
    EXPECT_GE(server.count_in_log("create worker process: process_id="), 2u);
}

}  // namespace
}  // namespace qel::dm::test
