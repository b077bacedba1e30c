// The server under a bounded storm: 64 well-behaved clients send mixed requests for a few seconds
// while others misbehave (never read, drop the connection in the middle of a frame, announce
// frames beyond the size limit). Every well-behaved request must be answered correctly, and the
// server's resident memory must stay flat between a warm-up point and the end.
//
// Several seconds of many connections: labelled no_tsan (tests/CMakeLists.txt), and the memory
// bound is left out under sanitizers, whose own bookkeeping grows the resident memory.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/platform/dm_process.h"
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

bool has_code(const Json::Value& response, const std::string& code) {
    for (const auto& entry : response["error_messages"]) {
        if (entry.isArray() && !entry.empty() && entry[0].asString() == code) return true;
    }
    return false;
}

// One well-behaved client: its own session, one request at a time, four kinds in turn, each
// answer checked.
void behave(const dm_test_server& server, int index, const std::atomic<bool>& stop,
            std::atomic<std::uint64_t>& answered, failures& failed) {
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
        answered.fetch_add(1);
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

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    failures failed;
    std::vector<std::thread> threads;
    for (int i = 0; i < well_behaved_clients; ++i)
        threads.emplace_back([&, i] { behave(server, i, stop, answered, failed); });
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { never_read(server, stop); });
        threads.emplace_back([&] { drop_mid_frame(server, stop); });
        threads.emplace_back([&] { oversized_frame(server, stop); });
    }

    std::this_thread::sleep_for(warm_up);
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
