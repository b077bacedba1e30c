// Heavy requests against a real dm_server: while a dozen clients each sort a large table or
// filter it by a regular expression, another client's echo is still answered at once, with one,
// two and the default number of request threads: heavy requests never take the threads reserved
// for light ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// How long the echo may take while the heavy requests run: a liveness bound, generous for a
// loaded machine and the sanitizer builds.
constexpr auto echo_bound = std::chrono::milliseconds(1000);
constexpr int heavy_clients = 12;
constexpr int rows = 1000000;

struct heavy_case {
    const char* name;
    int request_parallel_max_num;  // 0: the default
    const char* condition_type;    // stored first; the page then computes the list
    const char* condition;         // "$p": the client's own proxy
};

std::string with_proxy(std::string text, const std::string& proxy) {
    const std::size_t at = text.find("$p");
    return text.replace(at, 2, proxy);
}

Json::Value call(dm_wire_client& c, const std::string& type, const std::string& id,
                 const std::string& param) {
    EXPECT_TRUE(send(c, make_request(type, id, "s1", param)));
    auto reply = next_reply(c, std::chrono::seconds(120));
    EXPECT_TRUE(reply.has_value()) << type << " got no answer";
    if (!reply) return Json::Value();
    EXPECT_EQ(reply->request_id, id);
    return parse_json(reply->json);
}

// A table of a real key in random order and a text of as many distinct values, written once.
std::string write_table(const dm_test_server& server) {
    std::mt19937 random(7);
    dm_kcf_test_column key{"x", 3, {}, {}, {}};
    dm_kcf_test_column text{"t", 1, {}, {}, {}};
    key.reals.reserve(rows);
    text.ints.reserve(rows);
    constexpr int words = 200000;
    for (int w = 0; w < words; ++w) text.dictionary.push_back("w" + std::to_string(w * 7919));
    std::uniform_real_distribution<double> real(0, 1);
    for (int r = 0; r < rows; ++r) {
        key.reals.push_back(real(random));
        text.ints.push_back(static_cast<std::int32_t>(random() % words));
    }
    return server.folder().write("big.kcf", make_kcf_file({key, text}));
}

void run_heavy_case(const heavy_case& c) {
    dm_test_server server([&](Json::Value& ini) {
        if (c.request_parallel_max_num > 0)
            ini["request_parallel_max_num"] = c.request_parallel_max_num;
        ini["log"]["level"] = "info";
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const std::string file = write_table(server);
    auto setup = server.connect();
    ASSERT_TRUE(setup->is_connected());
    const std::string table =
        call(*setup, "register_table", "t",
             R"({"resource_url":")" + file + R"("})")["response_param"]["table_id"]
            .asString();
    ASSERT_FALSE(table.empty());

    // Each heavy client has a proxy of its own, so that no list computed for another is found.
    std::vector<std::unique_ptr<dm_wire_client>> heavy;
    std::vector<std::string> proxies;
    for (int i = 0; i < heavy_clients; ++i) {
        heavy.push_back(server.connect());
        ASSERT_TRUE(heavy.back()->is_connected());
        proxies.push_back(call(*setup, "create_proxy", "p" + std::to_string(i),
                               R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
                              .asString());
        ASSERT_FALSE(proxies.back().empty());
        const Json::Value stored = call(*setup, c.condition_type, "c" + std::to_string(i),
                                        with_proxy(c.condition, proxies.back()));
        ASSERT_FALSE(stored.isMember("error_messages")) << stored.toStyledString();
    }
    auto other = server.connect();
    ASSERT_TRUE(other->is_connected());

    for (int i = 0; i < heavy_clients; ++i) {
        ASSERT_TRUE(send(*heavy[i], make_request("get_data", "h" + std::to_string(i), "s1",
                                                 R"({"proxy_id":")" + proxies[i] +
                                                     R"(","column_names":["x"]})")));
    }
    // Each heavy answer (every row of the sorted or filtered list) is read on a thread of its own
    // while it comes, as its client would: an answer left unread for the send time-out would cost
    // its client the connection. The echoes go on until the last.
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < heavy_clients; ++i) {
        readers.emplace_back([&, i] {
            auto reply = next_reply(*heavy[i], std::chrono::seconds(300));
            if (!reply || reply->request_id != "h" + std::to_string(i) ||
                parse_json(reply->json).isMember("error_messages"))
                failed.fetch_add(1);
            answered.fetch_add(1);
        });
    }
    std::vector<double> waits_ms;
    for (int i = 0; answered.load() < heavy_clients; ++i) {
        const std::string id = "e" + std::to_string(i);
        const auto sent = std::chrono::steady_clock::now();
        if (!send(*other, make_request("sync_echo", id, "other", R"({"message":"ping"})"))) break;
        auto reply = next_reply(*other, echo_bound);
        const auto waited = std::chrono::steady_clock::now() - sent;
        EXPECT_TRUE(reply.has_value())
            << "echo " << id << " not answered within " << echo_bound.count() << " ms, with "
            << answered.load() << " heavy requests answered";
        if (!reply) break;
        EXPECT_EQ(reply->request_id, id);
        waits_ms.push_back(std::chrono::duration<double, std::milli>(waited).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_FALSE(waits_ms.empty());
    std::sort(waits_ms.begin(), waits_ms.end());
    std::cout << c.name << ": " << waits_ms.size() << " echoes, p50 "
              << waits_ms[waits_ms.size() / 2] << " ms, p99 "
              << waits_ms[std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100)] << " ms, max "
              << waits_ms.back() << " ms" << std::endl;
}

// Twelve sorts, or twelve regular-expression filters, of 1M rows, each by a client of its own
// (the rows of a proxy whose sort key or filter was just stored):
// meanwhile another client's echoes are answered within the bound, with one, two and the default
// number of request threads, and every heavy request is answered too.
TEST(DmCostClassE2E, EchoIsAnsweredWhileHeavyRequestsTakeTheirThreads) {
    const char* sort =
        R"({"proxy_id":"$p","conditions":[{"column_name":"x","sort_type_id":"asc"}]})";
    const char* regex =
        R"({"proxy_id":"$p","conditions":[{"column_name":"t","condition_type_id":"regex","condition":"^w[0-9]*(1|3)7$"}]})";
    for (const heavy_case& c : {
             heavy_case{"sorts, 1 request thread", 1, "sort_data_by", sort},
             heavy_case{"sorts, 2 request threads", 2, "sort_data_by", sort},
             heavy_case{"sorts, default request threads", 0, "sort_data_by", sort},
             heavy_case{"regex filters, 1 request thread", 1, "filter_data_by", regex},
             heavy_case{"regex filters, 2 request threads", 2, "filter_data_by", regex},
             heavy_case{"regex filters, default request threads", 0, "filter_data_by", regex},
         }) {
        SCOPED_TRACE(c.name);
        run_heavy_case(c);
    }
}

}  // namespace
}  // namespace qel::dm::test
