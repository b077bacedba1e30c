// The standalone server under clients and settings that try to take more than their share: each
// case is a fault seen on the wire of a real dm_server, and what the server must do instead.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_reply;
using client::dm_wire_client;

// A reply of the expected kind and id, or a test failure.
bool expect_reply(dm_wire_client& c, char kind, const std::string& id) {
    auto reply = next_reply(c);
    EXPECT_TRUE(reply.has_value()) << "no reply for " << id;
    if (!reply) return false;
    EXPECT_EQ(reply->kind, kind) << id;
    EXPECT_EQ(reply->request_id, id);
    return reply->kind == kind && reply->request_id == id;
}

std::string register_at(const std::string& id, const std::string& session) {
    return make_request("register_at_session", id, session,
                        R"({"session_id":")" + session + R"("})");
}

// A client registered at a session that never reads must not hold the request threads: its send
// times out, it is disconnected, and the other clients of the session still get every event.
TEST(DmServerLimitsE2E, ClientThatStopsReadingIsDisconnectedAndOthersKeepTheirEvents) {
    dm_test_server server([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 2;
        ini["send_timeout_ms"] = 300;
        ini["log"]["level"] = "info";  // the big events stay out of the log
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    // Connected first, so it comes first in the event fan-out.
    auto stuck = server.connect();
    ASSERT_TRUE(stuck->is_connected());
    const int small_buffer = 4096;
    ASSERT_EQ(
        ::setsockopt(stuck->socket(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer)),
        0);
    auto reader = server.connect();
    ASSERT_TRUE(reader->is_connected());
    ASSERT_TRUE(send(*stuck, register_at("r1", "s1")));
    ASSERT_TRUE(expect_reply(*stuck, 'R', "r1"));
    ASSERT_TRUE(send(*reader, register_at("r2", "s1")));
    ASSERT_TRUE(expect_reply(*reader, 'R', "r2"));

    // From here on `stuck` reads nothing; the events soon fill its buffers.
    const std::string big(1 << 20, 'a');
    const std::string send_failed = "fail to send to client, disconnecting it";
    for (int i = 0; i < 48 && server.count_in_log(send_failed) == 0; ++i) {
        const std::string id = "e" + std::to_string(i);
        ASSERT_TRUE(
            send(*reader, make_request("async_echo", id, "s1", R"({"message":")" + big + R"("})")));
        ASSERT_TRUE(expect_reply(*reader, 'R', id));
        ASSERT_TRUE(expect_reply(*reader, 'E', id));
    }
    ASSERT_TRUE(server.wait_for_log(send_failed));
    // The start-up probe's connection was the first to go.
    EXPECT_TRUE(server.wait_for_log("DISCONNECT CLIENT", 2));
    // The failed send logged the frame's size and head, not the frame.
    EXPECT_TRUE(server.wait_for_log("send_size="));
    EXPECT_LT(server.log_text().size(), big.size());

    // The session goes on without the stuck client.
    ASSERT_TRUE(send(*reader, make_request("async_echo", "after", "s1", R"({"message":"x"})")));
    EXPECT_TRUE(expect_reply(*reader, 'R', "after"));
    EXPECT_TRUE(expect_reply(*reader, 'E', "after"));
}

}  // namespace
}  // namespace qel::dm::test
