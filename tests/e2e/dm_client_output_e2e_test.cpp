// A client that stops reading, against a real dm_server: what the server has for it waits in a
// queue of its own, bounded in bytes ("client_output_max_bytes") and by the send time-out, so
// that no request thread waits for it, the other clients are answered meanwhile, and past either
// bound that client alone is disconnected.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/dm_test_server.h"
#include "support/dm_test_ws_client.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// How long an unrelated client's echo may take while the session is busy: a liveness bound,
// generous for a loaded machine and the sanitizer builds.
constexpr auto echo_bound = std::chrono::milliseconds(1000);

constexpr std::int64_t output_bound = 1 << 20;

std::string register_at(const std::string& id, const std::string& session) {
    return make_request("register_at_session", id, session,
                        R"({"session_id":")" + session + R"("})");
}

// A reply of the expected kind and id, or a test failure.
bool expect_reply(dm_wire_client& c, char kind, const std::string& id) {
    auto reply = next_reply(c);
    EXPECT_TRUE(reply.has_value()) << "no reply for " << id;
    if (!reply) return false;
    EXPECT_EQ(reply->kind, kind) << id;
    EXPECT_EQ(reply->request_id, id);
    return reply->kind == kind && reply->request_id == id;
}

// An unrelated client's echo comes back within echo_bound.
bool echo_is_answered(dm_wire_client& c, const std::string& id) {
    if (!send(c, make_request("sync_echo", id, "other", R"({"message":"ping"})"))) return false;
    auto reply = next_reply(c, echo_bound);
    EXPECT_TRUE(reply.has_value())
        << "echo " << id << " not answered within " << echo_bound.count() << " ms";
    return reply && reply->kind == 'R' && reply->request_id == id;
}

// The client that registers at a session and then reads nothing more, over TCP or WebSocket, on
// a small receive buffer so that the server's events soon fill the connection.
class stuck_client {
  public:
    stuck_client(const dm_test_server& server, std::uint16_t http_port, bool websocket) {
        const int small_buffer = 4096;
        int socket = -1;
        if (websocket) {
            ws_ = std::make_unique<ws_client>(http_port);
            if (ws_->open()) socket = ws_->socket().native_handle();
        } else {
            tcp_ = server.connect();
            if (tcp_->is_connected()) socket = tcp_->socket();
        }
        open_ = socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small_buffer,
                                            sizeof(small_buffer)) == 0;
    }

    bool open() const { return open_; }

    // Registers at `session` and reads the answer: the last thing this client reads.
    bool register_at_session(const std::string& session) {
        const std::string id = "stuck-reg";
        if (tcp_) return send(*tcp_, register_at(id, session)) && expect_reply(*tcp_, 'R', id);
        if (ws_->send(register_at(id, session))) return false;
        auto reply = ws_->reply(id.size());
        return reply && reply->first == "R" + id;
    }

  private:
    std::unique_ptr<dm_wire_client> tcp_;
    std::unique_ptr<ws_client> ws_;
    bool open_ = false;
};

struct stuck_case {
    const char* name;
    bool websocket;
    int request_parallel_max_num;  // 0: the default
    bool by_time_out;              // else by the byte bound
};

void run_stuck_case(const stuck_case& c) {
    const std::string big(256 * 1024, 'x');
    const std::string disconnected = "fail to send to client, disconnecting it";
    const std::uint16_t http_port = c.websocket ? free_loopback_port() : 0;
    dm_test_server server([&](Json::Value& ini) {
        if (c.request_parallel_max_num > 0) {
            ini["request_parallel_max_num"] = c.request_parallel_max_num;
        }
        if (c.by_time_out) {
            ini["send_timeout_ms"] = 300;
        } else {
            ini["send_timeout_ms"] = 3600000;
            ini["client_output_max_bytes"] = Json::Int64{output_bound};
        }
        if (c.websocket) ini["http_port"] = http_port;
        ini["log"]["level"] = "info";  // the big events stay out of the log
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    // Connected first, so that it comes first in the event fan-out.
    stuck_client stuck(server, http_port, c.websocket);
    ASSERT_TRUE(stuck.open());
    ASSERT_TRUE(stuck.register_at_session("s1"));
    auto reader = server.connect();
    ASSERT_TRUE(send(*reader, register_at("reader-reg", "s1")));
    ASSERT_TRUE(expect_reply(*reader, 'R', "reader-reg"));
    auto other = server.connect();
    ASSERT_TRUE(other->is_connected());

    for (int i = 0; i < 400 && server.count_in_log(disconnected) == 0; ++i) {
        const std::string id = "ev-" + std::to_string(i);
        ASSERT_TRUE(
            send(*reader, make_request("async_echo", id, "s1", R"({"message":")" + big + R"("})")));
        ASSERT_TRUE(expect_reply(*reader, 'R', id));
        // The answer is out, so a request thread is on the event, whose first target is `stuck`.
        ASSERT_TRUE(echo_is_answered(*other, "other-" + std::to_string(i)));
        ASSERT_TRUE(expect_reply(*reader, 'E', id));
    }
    ASSERT_TRUE(server.wait_for_log(disconnected));
    if (!c.by_time_out) {
        EXPECT_TRUE(server.wait_for_log("client_output_max_bytes=" + std::to_string(output_bound)));
    }
    // Its clean-up has run (the start-up probe's connection was the first to go). What the kernel
    // still holds for it is not read here: a receive window that small drains only at the pace of
    // the sender's window probes.
    EXPECT_TRUE(server.wait_for_log("DISCONNECT CLIENT", 2));

    // The server goes on without the stuck client.
    ASSERT_TRUE(send(*reader, make_request("async_echo", "after", "s1", R"({"message":"x"})")));
    EXPECT_TRUE(expect_reply(*reader, 'R', "after"));
    EXPECT_TRUE(expect_reply(*reader, 'E', "after"));
    EXPECT_TRUE(echo_is_answered(*other, "other-after"));
}

// A client registered at a busy session that never reads: on TCP and WebSocket, with one, two
// and the default number of request threads, disconnected once its queue passes
// "client_output_max_bytes" or once a write makes no progress for "send_timeout_ms". Meanwhile
// and afterwards another client's echo is answered, and the session's reading client gets every
// answer and event.
TEST(DmClientOutputE2E, ClientThatStopsReadingIsDisconnectedAndOthersAreServedMeanwhile) {
    const stuck_case cases[] = {
        {"tcp, 1 request thread, byte bound", false, 1, false},
        {"tcp, 2 request threads, byte bound", false, 2, false},
        {"tcp, default request threads, byte bound", false, 0, false},
        {"websocket, 1 request thread, byte bound", true, 1, false},
        {"websocket, 2 request threads, byte bound", true, 2, false},
        {"websocket, default request threads, byte bound", true, 0, false},
        {"tcp, 1 request thread, send time-out", false, 1, true},
        {"websocket, 1 request thread, send time-out", true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_stuck_case(c);
    }
}

}  // namespace
}  // namespace qel::dm::test
