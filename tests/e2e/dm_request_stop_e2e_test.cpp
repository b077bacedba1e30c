// Stopping requests, against a real dm_server: a request whose client disconnects goes no further
// (the server's CPU time stops growing, a split leaves no table behind), and a request that runs
// past "request_time_budget_ms" answers "request stopped" while the server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;
using namespace std::chrono_literals;

// The user and system CPU time of process `pid` so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold spaces) start after its ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

std::size_t files_in(const std::string& folder) {
    std::size_t n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(folder, ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

class DmRequestStop : public ::testing::Test {
  protected:
    // A table of `rows` rows: a text of as many distinct words (slow to match by a regular
    // expression, and a split by it makes one table a row) and a real.
    void start(const std::function<void(Json::Value&)>& edit = {}) {
        server_ = std::make_unique<dm_test_server>([&](Json::Value& ini) {
            ini["request_parallel_max_num"] = 2;
            ini["log"]["level"] = "info";
            if (edit) edit(ini);
        });
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        constexpr int rows = 200000;
        dm_kcf_test_column text{"t", 1, {}, {}, {}};
        dm_kcf_test_column real{"x", 3, {}, {}, {}};
        std::mt19937 random(11);
        for (int r = 0; r < rows; ++r) {
            text.dictionary.push_back("w" + std::to_string(r * 7919));
            text.ints.push_back(r);
            real.reals.push_back(std::uniform_real_distribution<double>(0, 1)(random));
        }
        table_file_ = server_->folder().write("words.kcf", make_kcf_file({text, real}));
    }

    Json::Value call(dm_wire_client& c, const std::string& type, const std::string& param) {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(c, make_request(type, id, "s1", param)));
        auto reply = next_reply(c, 120s);
        EXPECT_TRUE(reply.has_value()) << type << " got no answer";
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->request_id, id);
        return parse_json(reply->json);
    }

    std::string proxy_on_table(dm_wire_client& c) {
        const std::string table =
            call(c, "register_table",
                 R"({"resource_url":")" + table_file_ + R"("})")["response_param"]["table_id"]
                .asString();
        return call(c, "create_proxy",
                    R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    }

    // A filter whose match backtracks through every split of each word: far longer than any test.
    void set_slow_filter(dm_wire_client& c, const std::string& proxy) {
        const Json::Value stored = call(
            c, "filter_data_by",
            R"({"proxy_id":")" + proxy +
                R"(","conditions":[{"column_name":"t","condition_type_id":"regex","condition":"(.*)(.*)(.*)(.*)(.*)(.*)x"}]})");
        ASSERT_FALSE(stored.isMember("error_messages")) << stored;
    }

    void expect_serving() {
        auto c = server_->connect();
        const Json::Value echo = call(*c, "sync_echo", R"({"message":"alive"})");
        EXPECT_EQ(echo["response_param"]["message"].asString(), "alive") << echo;
    }

    std::unique_ptr<dm_test_server> server_;
    std::string table_file_;
    int counter_ = 0;
};

// A long request whose client leaves: within a second the server spends no more CPU time on it,
// and a split leaves none of its tables.
TEST_F(DmRequestStop, ARequestWhoseClientDisconnectsGoesNoFurther) {
    struct stop_case {
        const char* what;
        const char* request_type;
        const char* param;  // "$p": the proxy
        bool slow_filter;   // the proxy's filter is the slow one
    };
    const stop_case cases[] = {
        {"a filter", "get_filter_count", R"({"proxy_id":"$p"})", true},
        {"a sorted page of the filtered rows", "get_data",
         R"({"proxy_id":"$p","column_names":["x"],"max_row_num":10})", true},
        {"a split", "make_sub_data_proxy_by_key", R"({"proxy_id":"$p","column_names":["t"]})",
         false},
    };
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string tables = server_->folder().file("tables");
    std::size_t stopped = 0;
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto setup = server_->connect();
        const std::string proxy = proxy_on_table(*setup);
        ASSERT_FALSE(proxy.empty());
        if (c.slow_filter) ASSERT_NO_FATAL_FAILURE(set_slow_filter(*setup, proxy));
        if (std::string(c.what).find("sort") != std::string::npos) {
            const Json::Value sorted =
                call(*setup, "sort_data_by",
                     R"({"proxy_id":")" + proxy +
                         R"(","conditions":[{"column_name":"x","sort_type_id":"asc"}]})");
            ASSERT_FALSE(sorted.isMember("error_messages")) << sorted;
        }
        const std::size_t files_before = files_in(tables);
        std::string param = c.param;
        param.replace(param.find("$p"), 2, proxy);
        auto leaving = server_->connect();
        ASSERT_TRUE(send(*leaving, make_request(c.request_type, "long", "s1", param)));
        // Well into the work, then gone.
        std::this_thread::sleep_for(700ms);
        leaving->close();
        ++stopped;
        EXPECT_TRUE(server_->wait_for_log("request stopped: client disconnected", stopped, 20s));
        const auto settled = cpu_time(server_->process().pid());
        std::this_thread::sleep_for(1500ms);
        const auto later = cpu_time(server_->process().pid());
        EXPECT_LT((later - settled).count(), 300) << "CPU time still growing";
        EXPECT_EQ(files_in(tables), files_before) << "the split left tables behind";
        expect_serving();
    }
}

// "request_time_budget_ms": a request that runs past it answers the stop; a short one is not
// touched, and the server goes on serving.
TEST_F(DmRequestStop, ARequestPastItsTimeBudgetAnswersTheStop) {
    ASSERT_NO_FATAL_FAILURE(start([](Json::Value& ini) { ini["request_time_budget_ms"] = 400; }));
    auto c = server_->connect();
    const std::string proxy = proxy_on_table(*c);
    ASSERT_FALSE(proxy.empty());
    const Json::Value quick = call(*c, "get_filter_count", R"({"proxy_id":")" + proxy + R"("})");
    EXPECT_FALSE(quick.isMember("error_messages")) << quick;
    ASSERT_NO_FATAL_FAILURE(set_slow_filter(*c, proxy));

    for (const char* request : {"get_filter_count", "get_data"}) {
        SCOPED_TRACE(request);
        const auto sent = std::chrono::steady_clock::now();
        const Json::Value stopped =
            call(*c, request, R"({"proxy_id":")" + proxy + R"(","column_names":["x"]})");
        const auto waited = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(stopped.isMember("error_messages")) << stopped;
        const Json::Value& last = stopped["error_messages"][stopped["error_messages"].size() - 1];
        EXPECT_EQ(last[0].asString(), "DM_SYS_UNKNOWN_ERROR") << stopped;
        EXPECT_EQ(last[1].asString(), "request stopped: request_time_budget_ms=400") << stopped;
        // A liveness bound: the filter itself would run for minutes.
        EXPECT_LT(waited, 30s);
    }
    // The echo that waits looks at its stop too.
    const Json::Value waited = call(*c, "sync_echo", R"({"message":"wait"})");
    EXPECT_EQ(waited["error_messages"][0][1].asString(),
              "request stopped: request_time_budget_ms=400")
        << waited;
    expect_serving();
}

}  // namespace
}  // namespace qel::dm::test
