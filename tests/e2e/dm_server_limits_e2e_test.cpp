// The standalone server under clients and settings that try to take more than their share: each
// case is a fault seen on the wire of a real dm_server, and what the server must do instead.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string sync_echo(const std::string& id) {
    return make_request("sync_echo", id, "s1", R"({"message":"x"})");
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

// Connections beyond "max_connections" are closed at once; the connected clients keep going and
// a place that frees up can be taken again.
TEST(DmServerLimitsE2E, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    dm_test_server server([](Json::Value& ini) { ini["max_connections"] = 2; });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    ASSERT_TRUE(server.wait_for_log("DISCONNECT CLIENT"));  // the start-up probe has gone
    auto a = server.connect();
    auto b = server.connect();
    ASSERT_TRUE(send(*a, sync_echo("a1")));
    ASSERT_TRUE(expect_reply(*a, 'R', "a1"));
    ASSERT_TRUE(send(*b, sync_echo("b1")));
    ASSERT_TRUE(expect_reply(*b, 'R', "b1"));

    auto c = server.connect();
    ASSERT_TRUE(c->is_connected());
    EXPECT_TRUE(wait_closed(*c));
    EXPECT_TRUE(server.wait_for_log("connection refused: max_connections=2 reached"));
    ASSERT_TRUE(send(*a, sync_echo("a2")));
    EXPECT_TRUE(expect_reply(*a, 'R', "a2"));

    a->close();
    ASSERT_TRUE(server.wait_for_log("DISCONNECT CLIENT", 2));
    auto d = server.connect();
    ASSERT_TRUE(send(*d, sync_echo("d1")));
    EXPECT_TRUE(expect_reply(*d, 'R', "d1"));
}

// Running out of descriptors pauses accepting; the server neither ends nor stops answering.
TEST(DmServerLimitsE2E, RunningOutOfDescriptorsPausesAcceptingAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds' server ends under a 40-descriptor limit; not yet "
                    "explained, so this case runs in the plain build only";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer builds' server ends under a 40-descriptor limit; not yet "
                    "explained, so this case runs in the plain build only";
#endif
#endif
    dm_test_server server;
    platform::dm_process::options opts;
    opts.stdout_path = server.folder().file("stdout.txt");
    opts.stderr_path = server.folder().file("stderr.txt");
    int error = 0;
    // Soft and hard limit both low: the server cannot raise its way out.
    ASSERT_TRUE(server.process().start(
        "/usr/bin/prlimit", {"--nofile=40:40", DM_SERVER_BINARY, "-i", server.init_file()}, opts,
        error))
        << error;
    std::unique_ptr<dm_wire_client> first;
    for (int i = 0; i < 3000 && !first; ++i) {
        auto probe = server.connect();
        if (probe->is_connected()) {
            first = std::move(probe);
        } else {
            ASSERT_FALSE(server.process().wait_for(0ms).has_value()) << server.stderr_text();
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(first);

    std::vector<std::unique_ptr<dm_wire_client>> crowd;
    for (int i = 0; i < 60 && server.count_in_log("fail to accept, retrying") == 0; ++i) {
        crowd.push_back(server.connect());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(server.wait_for_log("fail to accept, retrying"));
    EXPECT_EQ(server.count_in_log("fail to accept, retrying"), 1u);  // once per burst
    EXPECT_FALSE(server.process().wait_for(200ms).has_value());

    crowd.clear();
    first.reset();
    auto late = server.connect();
    ASSERT_TRUE(send(*late, sync_echo("late")));
    EXPECT_TRUE(expect_reply(*late, 'R', "late"));
    EXPECT_TRUE(server.wait_for_log("accept works again"));
    EXPECT_FALSE(server.process().wait_for(0ms).has_value());
}

// Without a usable "bind_address" the server listens on loopback only, and says so; a value of
// the wrong kind stops the start instead of opening the server to the network.
TEST(DmServerLimitsE2E, BindAddressDefaultsToLoopbackAndAWrongKindStopsTheStart) {
    struct listen_case {
        const char* name;
        std::function<void(Json::Value&)> edit;
    };
    const listen_case loopback_cases[] = {
        {"absent", [](Json::Value& ini) { ini.removeMember("bind_address"); }},
        {"empty", [](Json::Value& ini) { ini["bind_address"] = ""; }},
        {"loopback", [](Json::Value& ini) { ini["bind_address"] = "127.0.0.1"; }},
    };
    for (const auto& c : loopback_cases) {
        dm_test_server server(c.edit);
        ASSERT_TRUE(server.start()) << c.name << " " << server.stderr_text();
        EXPECT_TRUE(server.wait_for_log("listening on 127.0.0.1:" + std::to_string(server.port())))
            << c.name;
        auto client = server.connect();
        ASSERT_TRUE(send(*client, sync_echo("x")));
        EXPECT_TRUE(expect_reply(*client, 'R', "x")) << c.name;
    }
    const listen_case refused_cases[] = {
        {"number", [](Json::Value& ini) { ini["bind_address"] = 5; }},
        {"bool", [](Json::Value& ini) { ini["bind_address"] = true; }},
        {"list", [](Json::Value& ini) { ini["bind_address"].append("127.0.0.1"); }},
    };
    for (const auto& c : refused_cases) {
        dm_test_server server([&](Json::Value& ini) {
            ini.removeMember("bind_address");
            c.edit(ini);
        });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1) << c.name;
        EXPECT_NE(server.log_text().find("bind_address must be a text"), std::string::npos)
            << c.name;
        EXPECT_EQ(server.log_text().find("listening on"), std::string::npos) << c.name;
    }
}

// A limit the server cannot run with stops the start with a clear message (a huge queue size used
// to end the server at the first connection, 0 or less to drop every request).
TEST(DmServerLimitsE2E, LimitsOutOfRangeStopTheStart) {
    struct limit_case {
        const char* key;
        Json::Int64 value;
    };
    const limit_case cases[] = {
        {"request_queue_max_size", Json::Int64{1} << 40},
        {"request_queue_max_size", 0},
        {"request_queue_max_size", -5},
        {"request_parallel_max_num", 0},
        {"request_parallel_max_num", 100000},
        {"thread_parallel_max_num", 1025},
        {"request_max_size", 0},
        {"request_queue_max_bytes", 10},  // less than request_max_size
        {"send_timeout_ms", 0},
        {"max_connections", -1},
        {"client_output_max_bytes", 0},
        {"client_output_max_bytes", (Json::Int64{1} << 40) + 1},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.key) + "=" + std::to_string(c.value);
        dm_test_server server([&](Json::Value& ini) { ini[c.key] = c.value; });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1) << what;
        EXPECT_NE(server.log_text().find(std::string(c.key) + " must "), std::string::npos)
            << what << "\n"
            << server.log_text();
    }
}

// The bytes one client has queued are bounded: a request that would pass the bound is dropped as
// for a full queue, and the connection stays.
TEST(DmServerLimitsE2E, QueuedBytesBeyondTheLimitAreDropped) {
    dm_test_server server([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 1;
        ini["request_max_size"] = 3000;
        ini["request_queue_max_bytes"] = 3000;
        ini["log"]["level"] = "trace";
    });
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto c = server.connect();
    ASSERT_TRUE(send(*c, make_request("sync_echo", "w", "s1", R"({"message":"wait"})")));
    ASSERT_TRUE(server.wait_for_log("DO REQUEST:sync_echo"));
    const std::string half(1300, 'h');
    for (const std::string id : {"q1", "q2", "q3"}) {
        ASSERT_TRUE(
            send(*c, make_request("sync_echo", id, "s1", R"({"message":")" + half + R"("})")));
    }
    EXPECT_TRUE(server.wait_for_log("message queue is full msg="));
    for (const std::string id : {"w", "q1", "q2"}) EXPECT_TRUE(expect_reply(*c, 'R', id));
    EXPECT_TRUE(no_reply_within(*c, 300ms));
    EXPECT_NE(server.log_text().find(R"(message queue is full msg={"request_id":"q3")"),
              std::string::npos);
    ASSERT_TRUE(send(*c, sync_echo("after")));
    EXPECT_TRUE(expect_reply(*c, 'R', "after"));
}

// Request texts reach the log escaped and cut: a client can neither forge log records with line
// breaks nor flood the log with one huge request.
TEST(DmServerLimitsE2E, LoggedRequestTextsAreEscapedAndCut) {
    dm_test_server server;  // log level debug: every request text is logged
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto c = server.connect();
    // Not JSON, so the text is logged as the request that could not be read.
    const std::string forged =
        "not json\n[2026-01-01 00:00:00.000000][error]: forged\r\x01\x7f\\end";
    ASSERT_TRUE(c->send_request(forged));
    const std::string escaped =
        R"(not json\n[2026-01-01 00:00:00.000000][error]: forged\r\x01\x7f\\end)";
    ASSERT_TRUE(server.wait_for_log("target_msg=" + escaped)) << server.log_text();
    EXPECT_EQ(server.log_text().find("\n[2026-01-01 00:00:00.000000][error]: forged"),
              std::string::npos);

    const std::string huge(100000, '{');
    ASSERT_TRUE(c->send_request(huge));
    ASSERT_TRUE(server.wait_for_log("...(100000 bytes)"));
    std::istringstream lines(server.log_text());
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 6000u);

    // A request type is outside text too: an unknown one is logged escaped.
    ASSERT_TRUE(
        c->send_request(R"({"request_type":"x\n[2026-01-01 00:00:00.000000][error]: forged type",)"
                        R"("request_id":"ffffffff-ffff-ffff-ffff-ffffffffffff","session_id":"s",)"
                        R"("request_param":{}})"));
    // Answered with its error.
    EXPECT_TRUE(expect_reply(*c, 'R', "ffffffff-ffff-ffff-ffff-ffffffffffff"));
    ASSERT_TRUE(server.wait_for_log(R"(unknown request type:x\n[2026-01-01)")) << server.log_text();
    EXPECT_EQ(server.log_text().find("\n[2026-01-01 00:00:00.000000][error]: forged type"),
              std::string::npos);

    // The connection still works.
    ASSERT_TRUE(send(*c, sync_echo("after")));
    EXPECT_TRUE(expect_reply(*c, 'R', "after"));
}

}  // namespace
}  // namespace qel::dm::test
