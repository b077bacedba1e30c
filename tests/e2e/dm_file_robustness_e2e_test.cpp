// Files that are not what they seem, and texts beyond ASCII, end to end: a real dm_server on a
// loopback port must answer every request with a result or an error, and keep serving.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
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

// ---- proxy trees
// ----------------------------------------------------------------------------------

class DmProxyTreeCleanup : public DmFileRobustness {
  protected:
    std::string db_path() const {
        return server_->folder().file("repository") + "/persistent_data.db";
    }
    // Proxies put straight into the server's store: a chain below `root` (p1 the child of root,
    // p<i+1> the child of p<i>) or `count` roots of a client.
    void insert_chain(const std::string& root, int count) {
        ASSERT_EQ(exec_sql(db_path(),
                           "INSERT INTO proxy_tbl(proxy_id,client_id,session_id,parent_proxy_id) "
                           "WITH RECURSIVE seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq "
                           "WHERE x < " +
                               std::to_string(count) +
                               ") SELECT 'p' || x,'nobody','s1',CASE x WHEN 1 THEN '" + root +
                               "' ELSE 'p' || (x - 1) END FROM seq"),
                  SQLITE_OK);
    }
    void insert_roots(const std::string& client_id, const std::string& table, int count) {
        ASSERT_EQ(exec_sql(db_path(),
                           "INSERT INTO proxy_tbl(proxy_id,client_id,session_id,table_id) WITH "
                           "RECURSIVE seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq WHERE "
                           "x < " +
                               std::to_string(count) + ") SELECT 'c' || x,'" + client_id +
                               "','s1','" + table + "' FROM seq"),
                  SQLITE_OK);
    }
    int64_t remaining(const std::string& where) {
        return query_int(db_path(), "SELECT COUNT(*) FROM proxy_tbl WHERE " + where);
    }
    // Store requests of another client, each followed by a look at how many of `total` proxies
    // are left, until none is: true when one was answered while the deletion was half done.
    bool answered_while_deleting(dm_wire_client& other, const std::string& table,
                                 const std::string& where, int64_t total) {
        bool during = false;
        for (int i = 0; i < 5000; ++i) {
            Json::Value created = call(other, "create_proxy", R"({"ref_id":")" + table + R"("})");
            EXPECT_TRUE(created["response_param"].isMember("proxy_id")) << created;
            const int64_t left = remaining(where);
            if (left > 0 && left < total) during = true;
            if (left == 0) break;
        }
        return during;
    }
    std::string small_table() {
        const std::string path =
            server_->folder().write("t.kcf", make_kcf_file({{"n", 2, {1, 2}, {}, {}}}));
        return register_table(path)["response_param"]["table_id"].asString();
    }
};

TEST_F(DmProxyTreeCleanup, DeepChainIsDeletedWhileOtherClientsAreAnswered) {
    const std::string table = small_table();
    const std::string root =
        call("create_proxy", R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    constexpr int depth = 100000;
    insert_chain(root, depth);
    auto other = server_->connect();
    ASSERT_TRUE(other->is_connected());
    call("register_at_session", R"({"session_id":"s1"})");

    ASSERT_TRUE(send(
        *client_, make_request("delete_proxy", "del", "s1", R"({"proxy_id":")" + root + R"("})")));
    EXPECT_TRUE(answered_while_deleting(*other, table, "proxy_id LIKE 'p%'", depth));
    auto reply = next_reply(*client_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "del");
    EXPECT_FALSE(parse_json(reply->json).isMember("error_messages")) << reply->json.substr(0, 300);
    auto event = next_reply(*client_);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(parse_json(event->json)["propagate_proxy_ids"].size(), static_cast<unsigned>(depth));
    EXPECT_EQ(remaining("proxy_id LIKE 'p%'"), 0);
    expect_still_serving();
}

TEST_F(DmProxyTreeCleanup, DepartingClientsProxiesGoWhileOtherClientsAreAnswered) {
    const std::string table = small_table();
    // Its id: the one client registration that the log shows only after it connected.
    static const std::regex registered(R"(\]: REGISTER CLIENT: client_id=([0-9a-f-]{36}))");
    auto registered_ids = [&] {
        std::set<std::string> ids;
        const std::string log = server_->log_text();
        for (auto it = std::sregex_iterator(log.begin(), log.end(), registered);
             it != std::sregex_iterator(); ++it) {
            ids.insert((*it)[1]);
        }
        return ids;
    };
    const std::set<std::string> before = registered_ids();
    auto leaving = server_->connect();
    ASSERT_TRUE(leaving->is_connected());
    ASSERT_TRUE(server_->wait_for_log("]: REGISTER CLIENT: client_id=", before.size() + 1));
    std::string client_id;
    for (const std::string& id : registered_ids()) {
        if (before.count(id) == 0) client_id = id;
    }
    ASSERT_FALSE(client_id.empty());
    constexpr int count = 15000;
    insert_roots(client_id, table, count);

    leaving->close();
    EXPECT_TRUE(answered_while_deleting(*client_, table, "client_id = '" + client_id + "'", count));
    EXPECT_EQ(remaining("client_id = '" + client_id + "'"), 0);
}

}  // namespace
}  // namespace qel::dm::test
