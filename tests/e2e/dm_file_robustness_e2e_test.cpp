// Files that are not what they seem, and texts beyond ASCII, end to end: a real dm_server on a
// loopback port must answer every request with a result or an error, and keep serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

class DmFileRobustness : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<dm_test_server>();
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        client_ = server_->connect();
        ASSERT_TRUE(client_->is_connected());
    }

    // One request and its response document (null when none came: the time-out only guards
    // against a hang).
    Json::Value call(dm_wire_client& c, const std::string& type, const std::string& param_json) {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(c, make_request(type, id, "s1", param_json)));
        auto reply = next_reply(c);
        EXPECT_TRUE(reply.has_value()) << type << " got no answer";
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->request_id, id);
        return parse_json(reply->json);
    }
    Json::Value call(const std::string& type, const std::string& param_json) {
        return call(*client_, type, param_json);
    }
    Json::Value register_table(const std::string& path) {
        return call("register_table", R"({"resource_url":")" + path + R"("})");
    }
    static std::string first_code(const Json::Value& doc) {
        return doc["error_messages"][0][0].asString();
    }
    void expect_still_serving() {
        Json::Value echo = call("sync_echo", R"({"message":"alive"})");
        EXPECT_EQ(echo["response_param"]["message"].asString(), "alive");
    }

    std::unique_ptr<dm_test_server> server_;
    std::unique_ptr<dm_wire_client> client_;
    int counter_ = 0;
};

TEST_F(DmFileRobustness, FifoIsRefusedWithoutBlockingRequestsOrShutdown) {
    const std::string fifo = server_->folder().file("pipe.kcf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string list =
        server_->folder().write("list.kcf", make_kcf_file({{"kcfFiles", 1, {0}, {}, {fifo}}}));
    const std::string folder = server_->folder().file("");

    struct refused_case {
        const char* what;
        std::string path;
    };
    for (const refused_case& c :
         {refused_case{"a FIFO", fifo}, refused_case{"a FIFO as url", "file://" + fifo},
          refused_case{"a list file naming a FIFO", list}}) {
        EXPECT_EQ(first_code(register_table(c.path)), "DM_RPC_FILEPATH_IS_INVALID") << c.what;
        expect_still_serving();
    }
    // A second client is answered too, and the server still ends on request.
    auto other = server_->connect();
    ASSERT_TRUE(other->is_connected());
    EXPECT_EQ(first_code(call(*other, "register_table", R"({"resource_url":")" + fifo + R"("})")),
              "DM_RPC_FILEPATH_IS_INVALID");
    ASSERT_TRUE(send(*client_, make_request("shutdown_server", "bye", "s1")));
    EXPECT_EQ(server_->wait_exit(), 0);
}

TEST_F(DmFileRobustness, TextsBeyondAsciiTravelAsUtf8) {
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本
    const std::string emoji = "\xf0\x9f\x98\x80";
    ASSERT_TRUE(send(*client_, make_request("sync_echo", "u1", "s1",
                                            R"({"message":")" + japanese + emoji + R"("})")));
    auto reply = next_reply(*client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->json, R"({"response_param":{"message":")" + japanese + emoji + "\"}}\n");
    // Escaped input comes back as the same characters, written as UTF-8; control characters
    // stay escaped.
    ASSERT_TRUE(send(*client_, make_request("sync_echo", "u2", "s1",
                                            R"({"message":"\u65e5\ud83d\ude00\u0001"})")));
    reply = next_reply(*client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->json, R"({"response_param":{"message":")" + std::string("\xe6\x97\xa5") +
                               emoji + "\\u0001\"}}\n");
}

// A list file cut short between requests, and again and again while requests read it: every
// request is answered (with its result or an error) and the server lives on.
TEST_F(DmFileRobustness, ListFileTruncatedWhileMappedIsAnErrorNotACrash) {
    const std::string part =
        server_->folder().write("p.kcf", make_kcf_file({{"n", 2, {7, 8}, {}, {}}}));
    constexpr int entries = 100000;
    const std::string list_bytes =
        make_kcf_file({{"kcfFiles", 1, std::vector<int32_t>(entries, 0), {}, {part}}});
    const std::string list = server_->folder().write("list.kcf", list_bytes);
    Json::Value registered = register_table(list);
    const std::string table = registered["response_param"]["table_id"].asString();
    ASSERT_FALSE(table.empty()) << registered;
    const std::string proxy =
        call("create_proxy", R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    const std::string info_param = R"({"proxy_id":")" + proxy + R"("})";
    EXPECT_EQ(call("get_table_info", info_param)["response_param"]["row_num"].asInt(), 2 * entries);

    // Between requests: the next request meets a file shorter than its header says.
    ASSERT_EQ(::truncate(list.c_str(), static_cast<off_t>(list_bytes.size() / 2)), 0);
    Json::Value cut = call("get_table_info", info_param);
    EXPECT_TRUE(cut.isMember("error_messages")) << cut;
    expect_still_serving();

    // During requests: the same file (same inode) is cut and written back in a loop.
    std::atomic<bool> stop{false};
    std::thread cutter([&] {
        const int fd = ::open(list.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (int round = 0; !stop && round < 100000; ++round) {
            ASSERT_EQ(::ftruncate(fd, 64), 0);
            ASSERT_EQ(::pwrite(fd, list_bytes.data(), list_bytes.size(), 0),
                      static_cast<ssize_t>(list_bytes.size()));
        }
        ::close(fd);
    });
    for (int i = 0; i < 6; ++i) {
        Json::Value answer = call("get_table_info", info_param);
        EXPECT_TRUE(answer.isMember("response_param") || answer.isMember("error_messages"))
            << answer;
        if (answer.isMember("error_messages")) {
            const std::string code = first_code(answer);
            EXPECT_TRUE(code == "DM_RPC_FILEPATH_IS_INVALID" || code.rfind("DM_MMF_", 0) == 0 ||
                        code == "DM_SYS_FAILED_CREATING_FILE")
                << answer;
        }
    }
    stop = true;
    cutter.join();
    expect_still_serving();
    EXPECT_FALSE(server_->wait_exit(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace qel::dm::test
