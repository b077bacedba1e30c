// Assoc data end to end where a transcript cannot go: several server processes updating one
// document at once, documents nested too deep to read, and documents up to the frame limit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// The envelope written by hand: make_request would have to read `param` first.
std::string raw_request(const std::string& type, const std::string& id, const std::string& param) {
    return R"({"request_type":")" + type + R"(","request_id":")" + id +
           R"(","session_id":"s1","request_param":)" + param + "}";
}

// Sends a request whose id is known without reading its text (which may be too deep to read).
bool send_raw_request(dm_wire_client& client, const std::string& type, const std::string& id,
                      const std::string& param) {
    client.expect_request_id(id);
    return client.send_request(raw_request(type, id, param));
}

// One request on its own connection state: sends it and returns the parsed response (null when
// none arrives), skipping the events of other requests.
Json::Value call(dm_wire_client& client, const std::string& type, const std::string& param,
                 const std::string& id) {
    if (!send_raw_request(client, type, id, param)) return Json::Value();
    for (;;) {
        auto reply = next_reply(client, 60s);
        if (!reply) return Json::Value();
        if (reply->kind == 'R' && reply->request_id == id) return parse_json(reply->json);
    }
}

std::string nested(const std::string& leaf, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"k":)";
    return text + leaf + std::string(static_cast<size_t>(depth), '}');
}

TEST(DmAssocDataE2e, UpdatesFromSeveralServerProcessesAreNeverLost) {
    // Three standalone servers on one database file: each update is read, merged and written by
    // whichever process gets the request, concurrently with the others.
    constexpr int k_servers = 3;
    constexpr int k_clients_per_server = 2;
    constexpr int k_rounds = 40;
    std::vector<std::unique_ptr<dm_test_server>> servers;
    servers.push_back(std::make_unique<dm_test_server>());
    const std::string repository = servers[0]->folder().file("repository");
    for (int i = 1; i < k_servers; ++i) {
        servers.push_back(std::make_unique<dm_test_server>(
            [&](Json::Value& ini) { ini["repository"]["persisitent_data_url"] = repository; }));
    }
    for (auto& server : servers) ASSERT_TRUE(server->start()) << server->stderr_text();

    auto first = servers[0]->connect();
    const Json::Value registered =
        call(*first, "register_assoc_data", R"({"assoc_data":{"keep":"me","shared":{}}})", "r0");
    const std::string id = registered["response_param"]["assoc_data_id"].asString();
    ASSERT_EQ(id.size(), 36u) << registered.toStyledString();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < k_servers; ++s) {
        for (int c = 0; c < k_clients_per_server; ++c) {
            threads.emplace_back([&, s, c] {
                auto client = servers[static_cast<size_t>(s)]->connect();
                const std::string name = "s" + std::to_string(s) + "c" + std::to_string(c);
                // All requests at once, so that the server runs several of them in parallel
                // too. Each adds a member of its own to a shared object and one at the top.
                for (int round = 0; round < k_rounds; ++round) {
                    const std::string member = name + "r" + std::to_string(round);
                    const std::string param = R"({"assoc_data_id":")" + id +
                                              R"(","assoc_data":{"shared":{")" + member +
                                              R"(":{"v":[1]}},")" + member + R"(":1}})";
                    if (!send_raw_request(*client, "update_assoc_data", member, param)) ++failures;
                }
                for (int answered = 0; answered < k_rounds;) {
                    auto reply = next_reply(*client, 60s);
                    if (!reply) {
                        ++failures;
                        return;
                    }
                    if (reply->kind != 'R') continue;
                    ++answered;
                    if (parse_json(reply->json) != Json::Value(Json::objectValue)) {
                        ++failures;
                        ADD_FAILURE() << reply->request_id << ": " << reply->json;
                    }
                }
            });
        }
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    for (int s = 0; s < k_servers; ++s) {
        auto client = servers[static_cast<size_t>(s)]->connect();
        const Json::Value document =
            call(*client, "get_assoc_data", R"({"assoc_data_id":")" + id + R"("})",
                 "g" + std::to_string(s))["response_param"]["assoc_data"];
        EXPECT_EQ(document["keep"].asString(), "me");
        int missing = 0;
        for (int t = 0; t < k_servers; ++t) {
            for (int c = 0; c < k_clients_per_server; ++c) {
                for (int round = 0; round < k_rounds; ++round) {
                    const std::string member = "s" + std::to_string(t) + "c" + std::to_string(c) +
                                               "r" + std::to_string(round);
                    if (document["shared"][member] != parse_json(R"({"v":[1]})") ||
                        document[member] != Json::Value(1)) {
                        ++missing;
                    }
                }
            }
        }
        EXPECT_EQ(missing, 0) << "via server " << s;
        EXPECT_EQ(document["shared"].size(),
                  static_cast<Json::ArrayIndex>(k_servers * k_clients_per_server * k_rounds));
    }
}

TEST(DmAssocDataE2e, DeepAndLargeDocumentsAreAnsweredAndTheServerKeepsServing) {
    constexpr int64_t k_frame_limit = 8 << 20;
    dm_test_server server(
        [](Json::Value& ini) { ini["request_max_size"] = Json::Int64(k_frame_limit); });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto client = server.connect();
    auto other = server.connect();

    const std::string id = call(*client, "register_assoc_data", R"({"assoc_data":{"a":1}})",
                                "r1")["response_param"]["assoc_data_id"]
                               .asString();
    ASSERT_EQ(id.size(), 36u);
    const std::string update_head = R"({"assoc_data_id":")" + id + R"(","assoc_data":)";

    // As deep as the reader takes: merged to the bottom.
    EXPECT_EQ(
        call(*client, "update_assoc_data", update_head + nested(R"({"x":1})", 900) + "}", "u1"),
        Json::Value(Json::objectValue));
    EXPECT_EQ(
        call(*client, "update_assoc_data", update_head + nested(R"({"y":2})", 900) + "}", "u2"),
        Json::Value(Json::objectValue));

    // Deeper requests cannot be read and get no response; nothing changes and the connection
    // keeps working.
    for (const std::string& deep :
         {nested("{}", 5000), std::string(100000, '['), update_head + nested("{}", 20000) + "}"}) {
        ASSERT_TRUE(send_raw_request(*client, "update_assoc_data", "deep", deep));
        EXPECT_TRUE(no_reply_within(*client, 300ms));
    }

    Json::Value document =
        call(*other, "get_assoc_data", R"({"assoc_data_id":")" + id + R"("})", "g1");
    Json::Value bottom = document["response_param"]["assoc_data"];
    EXPECT_EQ(bottom["a"].asInt(), 1);
    for (int i = 0; i < 900; ++i) bottom = Json::Value(bottom["k"]);
    EXPECT_EQ(bottom, parse_json(R"({"x":1,"y":2})"));

    // A document near the frame limit (its base64 frame stays below it) is stored and returned
    // whole.
    const std::string big(5 << 20, 'b');
    EXPECT_EQ(
        call(*client, "update_assoc_data", update_head + R"({"big":")" + big + R"("}})", "u3"),
        Json::Value(Json::objectValue));
    document = call(*other, "get_assoc_data", R"({"assoc_data_id":")" + id + R"("})", "g2");
    EXPECT_EQ(document["response_param"]["assoc_data"]["big"].asString().size(), big.size());

    // Above the limit the frame is refused and that connection closed; the document stays.
    // (The server may close the connection before the whole frame is written.)
    send_raw_request(*client, "update_assoc_data", "u4",
                     update_head + R"({"big":")" + std::string(k_frame_limit, 'c') + R"("}})");
    EXPECT_TRUE(wait_closed(*client));
    document = call(*other, "get_assoc_data", R"({"assoc_data_id":")" + id + R"("})", "g3");
    EXPECT_EQ(document["response_param"]["assoc_data"]["big"].asString(), big);
    EXPECT_EQ(server.process().wait_for(0ms), std::nullopt);  // still running
}

}  // namespace
}  // namespace qel::dm::test
