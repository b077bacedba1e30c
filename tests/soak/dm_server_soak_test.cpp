// The server under a bounded storm: 64 well-behaved clients send mixed requests for a few seconds
// while others misbehave (never read, drop the connection in the middle of a frame, announce
// frames beyond the size limit), a client of a busy session never reads its events, and a few
// clients sort and filter a large table without pause. Every well-behaved request must be
// answered correctly and in time (their 99th percentile), and the server's resident memory must
// stay flat between a warm-up point and the end.
//
// Several seconds of many connections: labelled no_tsan (tests/CMakeLists.txt), and the memory
// bound is left out under sanitizers, whose own bookkeeping grows the resident memory.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/platform/dm_process.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DM_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DM_SOAK_SANITIZED 1
#endif
#endif

namespace qel::dm::test {
namespace {

using client::dm_read_status;
using client::dm_reply;
using client::dm_wire_client;

constexpr int well_behaved_clients = 64;
constexpr int heavy_clients = 4;
// A liveness bound on the well-behaved answers' 99th percentile, generous for the sanitizer
// stages on a loaded machine; the figure itself is recorded.
constexpr auto p99_bound = std::chrono::milliseconds(2000);
constexpr auto warm_up = 1500ms;
constexpr auto measured = 3000ms;
[[maybe_unused]] constexpr std::int64_t max_growth_kib = 64 * 1024;

// What went wrong on the well-behaved side, kept for the report.
class failures {
  public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        if (texts_.size() < 10) texts_.push_back(what);
        ++count_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string all;
        for (const auto& t : texts_) all += t + "\n";
        return all;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    std::size_t count_ = 0;
};

// How long the well-behaved requests waited for their answers, once recording is on.
class latencies {
  public:
    void add(std::chrono::steady_clock::duration waited) {
        if (!recording.load()) return;
        std::lock_guard<std::mutex> guard(lock_);
        ms_.push_back(std::chrono::duration<double, std::milli>(waited).count());
    }
    // The 99th percentile in ms (0 when nothing was recorded) and the count.
    std::pair<double, std::size_t> p99() {
        std::lock_guard<std::mutex> guard(lock_);
        if (ms_.empty()) return {0, 0};
        std::sort(ms_.begin(), ms_.end());
        return {ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)], ms_.size()};
    }
    std::atomic<bool> recording{false};

  private:
    std::mutex lock_;
    std::vector<double> ms_;
};

bool has_code(const Json::Value& response, const std::string& code) {
    for (const auto& entry : response["error_messages"]) {
        if (entry.isArray() && !entry.empty() && entry[0].asString() == code) return true;
    }
    return false;
}

// One well-behaved client: its own session, one request at a time, four kinds in turn, each
// answer checked.
void behave(const dm_test_server& server, int index, const std::atomic<bool>& stop,
            std::atomic<std::uint64_t>& answered, failures& failed, latencies& waits) {
    auto c = server.connect();
    const std::string session = "s" + std::to_string(index);
    const std::string prefix = "c" + std::to_string(index) + "-";
    auto fail = [&](const std::string& what) { failed.add(prefix + ": " + what); };
    auto reply_of = [&](char kind, const std::string& id) -> Json::Value {
        auto reply = next_reply(*c);
        if (!reply) {
            fail("no reply for " + id);
            return Json::Value();
        }
        if (reply->kind != kind || reply->request_id != id) {
            fail(std::string("got ") + reply->kind + reply->request_id + " for " + kind + id);
            return Json::Value();
        }
        return parse_json(reply->json);
    };
    if (!c->is_connected() || !send(*c, make_request("register_at_session", prefix + "reg", session,
                                                     R"({"session_id":")" + session + R"("})"))) {
        fail("cannot connect");
        return;
    }
    reply_of('R', prefix + "reg");
    for (int n = 0; !stop && failed.count() == 0; ++n) {
        const std::string id = prefix + std::to_string(n);
        const std::string message = "m" + std::to_string(n);
        const auto sent = std::chrono::steady_clock::now();
        switch (n % 4) {
            case 0: {
                if (!send(*c, make_request("sync_echo", id, session,
                                           R"({"message":")" + message + R"("})")))
                    return fail("send " + id);
                const Json::Value r = reply_of('R', id);
                if (r["response_param"]["message"].asString() != message) fail("echo " + id);
                break;
            }
            case 1: {
                if (!send(*c, make_request("async_echo", id, session,
                                           R"({"message":")" + message + R"("})")))
                    return fail("send " + id);
                reply_of('R', id);
                const Json::Value e = reply_of('E', id);
                if (e["response_param"]["message"].asString() != message) fail("event " + id);
                break;
            }
            case 2: {
                if (!send(*c,
                          make_request("sync_echo", id, session, R"({"message":"make error"})")))
                    return fail("send " + id);
                const Json::Value r = reply_of('R', id);
                if (!has_code(r, "DM_ERROR_2")) fail("error " + id);
                break;
            }
            default: {
                if (!send(*c, make_request("no_such_request", id, session)))
                    return fail("send " + id);
                const Json::Value r = reply_of('R', id);
                if (!has_code(r, "DM_SYS_REQUEST_IS_INVALID")) fail("unknown type " + id);
                break;
            }
        }
        waits.add(std::chrono::steady_clock::now() - sent);
        answered.fetch_add(1);
    }
}

// A member of the first well-behaved client's session (whose async echoes send it events) that
// never reads: its events pile up until the server drops it; then again on a new connection.
void never_read_events(const dm_test_server& server, const std::atomic<bool>& stop) {
    while (!stop) {
        auto c = server.connect();
        const int small_buffer = 4096;
        ::setsockopt(c->socket(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer));
        if (!send(*c, make_request("register_at_session", "quiet", "s0", R"({"session_id":"s0"})")))
            break;
        while (!stop && c->is_connected()) {
            std::this_thread::sleep_for(50ms);
            // Only a probe of the connection: sending fails once the server dropped it.
            if (!send(*c, make_request("no_such_request", "probe", "s0"))) break;
        }
    }
}

// A large table, written once for the heavy clients.
std::string write_heavy_table(const dm_test_server& server) {
    constexpr int rows = 300000;
    dm_kcf_test_column key{"x", 3, {}, {}, {}};
    dm_kcf_test_column text{"t", 1, {}, {}, {}};
    std::mt19937 random(5);
    for (int w = 0; w < 50000; ++w) text.dictionary.push_back("w" + std::to_string(w * 7919));
    for (int r = 0; r < rows; ++r) {
        key.reals.push_back(std::uniform_real_distribution<double>(0, 1)(random));
        text.ints.push_back(static_cast<std::int32_t>(random() % 50000));
    }
    return server.folder().write("heavy.kcf", make_kcf_file({key, text}));
}

// Sorts and filters a proxy of its own over the large table, one request at a time, and reads
// a page of each new list; every answer must be free of errors.
void heavy(const dm_test_server& server, int index, const std::string& file,
           const std::atomic<bool>& stop, failures& failed) {
    auto c = server.connect();
    const std::string prefix = "h" + std::to_string(index) + "-";
    int n = 0;
    auto call = [&](const std::string& type, const std::string& param) -> Json::Value {
        const std::string id = prefix + std::to_string(n++);
        if (!send(*c, make_request(type, id, "heavy", param))) {
            failed.add(id + ": send");
            return Json::Value();
        }
        auto reply = next_reply(*c, 60s);
        if (!reply || reply->request_id != id) {
            failed.add(id + ": no answer to " + type);
            return Json::Value();
        }
        Json::Value answer = parse_json(reply->json);
        if (answer.isMember("error_messages")) failed.add(id + ": " + reply->json);
        return answer;
    };
    const std::string table = call("register_table", R"({"resource_url":")" + file +
                                                         R"("})")["response_param"]["table_id"]
                                  .asString();
    const std::string proxy =
        call("create_proxy", R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    const std::string on = R"({"proxy_id":")" + proxy + R"(",)";
    for (int k = 0; !stop && failed.count() == 0; ++k) {
        if (k % 2 == 0) {
            call("sort_data_by", on + R"("conditions":[{"column_name":"x","sort_type_id":")" +
                                     (k % 4 == 0 ? "asc" : "dsc") + R"("}]})");
        } else {
            call(
                "filter_data_by",
                on +
                    R"("conditions":[{"column_name":"t","condition_type_id":"regex","condition":"^w[0-9]*)" +
                    std::to_string(k % 10) + R"(7$"}]})");
        }
        call("get_data", on + R"("column_names":["x"],"max_row_num":20})");
    }
}

// Sends requests with big messages and never reads the answers, on a small receive buffer, until
// the server gives up on the connection; then again on a new one.
void never_read(const dm_test_server& server, const std::atomic<bool>& stop) {
    const std::string big(64 * 1024, 'x');
    while (!stop) {
        auto c = server.connect();
        const int small_buffer = 4096;
        ::setsockopt(c->socket(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer));
        // Until the server gives up on it: answers pile up in the socket's buffers until a write
        // makes no progress for the send time-out (a connection closed early instead, with its
        // answers already written into the buffers, would show the server no failed send).
        for (int n = 0; !stop; ++n) {
            if (!c->send_request(make_request("sync_echo", "never-read-" + std::to_string(n), "",
                                              R"({"message":")" + big + R"("})")))
                break;
        }
    }
}

// Announces a frame and drops the connection in its middle.
void drop_mid_frame(const dm_test_server& server, const std::atomic<bool>& stop) {
    while (!stop) {
        auto c = server.connect();
        c->send_raw("0000001000" + std::string(100, 'A'));
        c->close();
        std::this_thread::sleep_for(2ms);
    }
}

// Announces a frame beyond the size limit; the server closes the connection.
void oversized_frame(const dm_test_server& server, const std::atomic<bool>& stop) {
    while (!stop) {
        auto c = server.connect();
        c->send_raw("0100000000" + std::string(1000, 'A'));
        wait_closed(*c, 5s);
        std::this_thread::sleep_for(2ms);
    }
}

TEST(DmServerSoak, WellBehavedClientsAreAllAnsweredNextToMisbehavingOnesAndMemoryStaysFlat) {
    dm_test_server server([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 8;
        ini["send_timeout_ms"] = 500;
        ini["request_max_size"] = 1 << 20;
        ini["request_queue_max_size"] = 100;
        ini["request_queue_max_bytes"] = 1 << 20;
        // What waits for a client that never reads is bounded: past it, the client is dropped.
        ini["client_output_max_bytes"] = 1 << 20;
        ini["log"]["level"] = "info";
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();

    const std::string heavy_file = write_heavy_table(server);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    failures failed;
    latencies waits;
    std::vector<std::thread> threads;
    for (int i = 0; i < well_behaved_clients; ++i)
        threads.emplace_back([&, i] { behave(server, i, stop, answered, failed, waits); });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { never_read(server, stop); });
        threads.emplace_back([&] { drop_mid_frame(server, stop); });
        threads.emplace_back([&] { oversized_frame(server, stop); });
    }
    threads.emplace_back([&] { never_read_events(server, stop); });
    for (int i = 0; i < heavy_clients; ++i)
        threads.emplace_back([&, i] { heavy(server, i, heavy_file, stop, failed); });

    std::this_thread::sleep_for(warm_up);
    waits.recording = true;
    const std::int64_t warm_kib = platform::resident_memory_kib(server.process().pid());
    const std::uint64_t answered_at_warm_up = answered.load();
    std::this_thread::sleep_for(measured);
    // The misbehaving clients reach the server: broken frames, and answers nobody read. Whether
    // an answer meets a closed or full connection within the measured time depends on the
    // build's speed (sanitizers), so the clients go on until both are seen.
    const bool broken_frames = server.wait_for_log("fail to handle message: ", 1, 30s);
    const bool unread_answers =
        server.wait_for_log("fail to send to client, disconnecting it", 1, 30s);
    stop = true;
    for (auto& t : threads) t.join();
    const std::int64_t end_kib = platform::resident_memory_kib(server.process().pid());

    EXPECT_EQ(failed.count(), 0u) << failed.text();
    const auto [p99_ms, recorded] = waits.p99();
    std::cout << "well-behaved answers: " << recorded << " recorded, p99 " << p99_ms << " ms"
              << std::endl;
    RecordProperty("p99_ms", static_cast<int>(p99_ms));
    EXPECT_GT(recorded, 0u);
    EXPECT_LE(p99_ms, static_cast<double>(p99_bound.count()));
    EXPECT_GT(answered.load(), answered_at_warm_up) << "no progress after the warm-up";
    EXPECT_TRUE(broken_frames);
    EXPECT_TRUE(unread_answers);
    // The server is still there and serving.
    auto after = server.connect();
    ASSERT_TRUE(send(*after, make_request("sync_echo", "after", "s", R"({"message":"x"})")));
    auto reply = next_reply(*after);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "after");
    ASSERT_GT(warm_kib, 0);
    ASSERT_GT(end_kib, 0);
    RecordProperty("answered", static_cast<int>(answered.load()));
    RecordProperty("rss_growth_kib", static_cast<int>(end_kib - warm_kib));
#ifndef DM_SOAK_SANITIZED
    EXPECT_LE(end_kib - warm_kib, max_growth_kib)
        << "resident memory " << warm_kib << " KiB after the warm-up, " << end_kib
        << " KiB at the end";
#endif
}

}  // namespace
}  // namespace qel::dm::test
