// The standalone server end to end: a real dm_server on a loopback port, spoken to over the wire.
// Frames, the request queue, process lifetime, signals and log files are tested here; what
// operations answer is written as transcripts (tests/e2e/transcripts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/server/dm_base64.h"
#include "qel/dm/server/dm_wire_protocol.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_reply;
using client::dm_wire_client;

std::string echo(const std::string& id, const std::string& message,
                 const std::string& session = "s1", const std::string& type = "sync_echo") {
    return make_request(type, id, session, R"({"message":")" + message + R"("})");
}

// A reply of the expected kind and id, or a test failure.
dm_reply expect_reply(dm_wire_client& c, char kind, const std::string& id) {
    auto reply = next_reply(c);
    EXPECT_TRUE(reply.has_value()) << "no reply for " << id;
    if (!reply) return {};
    EXPECT_EQ(reply->kind, kind) << id;
    EXPECT_EQ(reply->request_id, id);
    return *reply;
}

class DmServerE2E : public ::testing::Test {
  protected:
    void start(const std::function<void(Json::Value&)>& edit = {}) {
        server_ = std::make_unique<dm_test_server>(edit);
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
    }
    std::unique_ptr<dm_wire_client> connect() {
        auto c = server_->connect();
        EXPECT_TRUE(c->is_connected());
        return c;
    }
    // The id of the second client to connect (the first was start()'s probe), from the log.
    std::string second_client_id() {
        if (!server_->wait_for_log("]: REGISTER CLIENT: client_id=", 2)) return "";
        static const std::regex registered(R"(\]: REGISTER CLIENT: client_id=([0-9a-f-]{36}))");
        const std::string log = server_->log_text();
        std::vector<std::string> ids;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), registered);
             it != std::sregex_iterator(); ++it)
            ids.push_back((*it)[1]);
        return ids.size() == 2 ? ids[1] : "";
    }
    std::unique_ptr<dm_test_server> server_;
};

TEST_F(DmServerE2E, ResponseFrameIsByteExact) {
    start();
    auto c = connect();
    ASSERT_TRUE(
        send(*c, make_request("register_at_session", "abc", "s1", R"({"session_id":"s1"})")));
    std::string bytes(18, '\0');
    ASSERT_EQ(platform::receive_exact(c->socket(), bytes.data(), bytes.size()), 18);
    EXPECT_EQ(bytes, "         8Rabce30K");
}

TEST_F(DmServerE2E, RequestWithoutEnvelopeGetsNoResponseAndConnectionStays) {
    start();
    auto c = connect();
    const std::string cases[] = {
        "{}",
        "not json",
        "[1,2]",
        R"({"session_id":"s","request_type":"sync_echo","request_id":"i"})",
        R"({"session_id":"s","request_type":"sync_echo","request_id":"i","request_param":[]})",
        R"({"session_id":1,"request_type":"sync_echo","request_id":"i","request_param":{}})",
        R"({"session_id":"s","request_type":"sync_echo","request_param":{}})",
    };
    for (const auto& text : cases) {
        const std::size_t before = server_->count_in_log("target_msg=");
        ASSERT_TRUE(send(*c, text));
        EXPECT_TRUE(server_->wait_for_log("target_msg=", before + 1)) << text;
        EXPECT_TRUE(no_reply_within(*c, 100ms)) << text;
    }
    EXPECT_NE(
        server_->log_text().find(R"( (at ..\..\src\qel\dm\server\dm_request_processor:109) )"),
        std::string::npos);
    ASSERT_TRUE(send(*c, echo("ok", "after")));
    expect_reply(*c, 'R', "ok");
}

TEST_F(DmServerE2E, BrokenFramesCloseOnlyTheirOwnConnection) {
    start([](Json::Value& ini) { ini["request_max_size"] = 1000; });
    auto bystander = connect();
    const std::string cases[] = {
        "0000000000",                           // zero length
        "          ",                           // no digits
        "-000000005e30=",                       // negative
        "abcdefghij",                           // not a number
        "      1001" + std::string(1001, 'A'),  // above request_max_size
        "9999999999",                           // far above it
        server::make_frame("e30=\ne30="),       // line break in the body
        server::make_frame("e30*"),             // outside the alphabet
        server::make_frame("===="),             // decodes to nothing
        "        20e30=",                       // body cut short by the close
    };
    for (const auto& bytes : cases) {
        auto c = connect();
        ASSERT_TRUE(c->send_raw(bytes));
        if (bytes.starts_with("        20")) platform::shutdown_socket(c->socket());
        EXPECT_TRUE(wait_closed(*c)) << bytes.substr(0, 20);
    }
    EXPECT_TRUE(server_->wait_for_log("fail to handle message: ", std::size(cases)));
    EXPECT_TRUE(server_->wait_for_log(R"(fail to parse read_buf as int: read_buf=0000000000)"));
    EXPECT_TRUE(server_->wait_for_log(
        R"([["DM_SYS_FAILED_RECEIVING_REQUEST","read_buf=      1001 request_max_size=1000"]])"));
    EXPECT_TRUE(server_->wait_for_log("decoded_msg.length()=0 recv_msg===="));
    // A body as long as the limit is fine.
    auto c = connect();
    std::string request = echo("big", std::string(600, 'x'));
    ASSERT_LE(server::base64_encode(request).size(), 1000u);
    ASSERT_TRUE(send(*c, request));
    expect_reply(*c, 'R', "big");
    ASSERT_TRUE(send(*bystander, echo("b", "unaffected")));
    expect_reply(*bystander, 'R', "b");
}

TEST_F(DmServerE2E, HeaderSplitAcrossWritesIsStillOneFrame) {
    start();
    auto c = connect();
    const std::string frame = server::make_frame(server::base64_encode(echo("split", "x")));
    c->expect_request_id("split");
    ASSERT_TRUE(c->send_raw(frame.substr(0, 4)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c->send_raw(frame.substr(4)));
    expect_reply(*c, 'R', "split");
}

// With one request thread and room for three queued requests, a long request holds the thread,
// three more wait, and the rest are dropped without an answer on an open connection.
TEST_F(DmServerE2E, FullQueueDropsRequestsAndKeepsTheConnection) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 1;
        ini["request_queue_max_size"] = 3;
        ini["log"]["level"] = "trace";
    });
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("w", "wait")));
    ASSERT_TRUE(server_->wait_for_log("DO REQUEST:sync_echo"));
    for (const std::string id : {"q1", "q2", "q3", "q4", "q5"}) ASSERT_TRUE(send(*c, echo(id, id)));
    EXPECT_TRUE(server_->wait_for_log("message queue is full msg=", 2));
    for (const std::string id : {"w", "q1", "q2", "q3"}) expect_reply(*c, 'R', id);
    EXPECT_TRUE(no_reply_within(*c, 500ms));
    const std::string log = server_->log_text();
    EXPECT_NE(log.find(R"(message queue is full msg={"request_id":"q4")"), std::string::npos);
    EXPECT_NE(log.find(R"(message queue is full msg={"request_id":"q5")"), std::string::npos);
    // One request thread at a time: the second request started after the first had finished.
    EXPECT_LT(log.find("DONE REQUEST:sync_echo"),
              log.find("DO REQUEST:sync_echo", log.find("DO REQUEST:sync_echo") + 1));
    ASSERT_TRUE(send(*c, echo("after", "x")));
    expect_reply(*c, 'R', "after");
}

TEST_F(DmServerE2E, ClientsWithQueuedRequestsAreServedInTurn) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 1;
        ini["log"]["level"] = "trace";
    });
    auto x = connect();
    auto y = connect();
    ASSERT_TRUE(send(*x, echo("w", "wait")));
    ASSERT_TRUE(server_->wait_for_log("DO REQUEST:sync_echo"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send(*x, echo("x" + std::to_string(i), "x")));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send(*y, echo("y" + std::to_string(i), "y")));
    ASSERT_TRUE(server_->wait_for_log("RECV REQ:", 7));
    expect_reply(*x, 'R', "w");
    for (int i = 1; i <= 3; ++i) {
        expect_reply(*x, 'R', "x" + std::to_string(i));
        expect_reply(*y, 'R', "y" + std::to_string(i));
    }
    // Requests ran one at a time, so the order of the answers is the order of dispatch.
    std::vector<char> owners;
    const std::string log = server_->log_text();
    static const std::regex sent(R"(SEND RES: request_id=([xy])[0-9])");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), sent); it != std::sregex_iterator();
         ++it)
        owners.push_back((*it)[1].str()[0]);
    ASSERT_EQ(owners.size(), 6u);
    for (std::size_t i = 1; i < owners.size(); ++i) EXPECT_NE(owners[i], owners[i - 1]) << i;
    if (HasFailure()) std::cerr << log;
}

TEST_F(DmServerE2E, WaitingRequestDoesNotHoldBackTheNextOne) {
    start([](Json::Value& ini) { ini["request_parallel_max_num"] = 2; });
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("slow", "wait")));
    ASSERT_TRUE(send(*c, echo("fast", "quick")));
    expect_reply(*c, 'R', "fast");
    expect_reply(*c, 'R', "slow");
}

// No more than "request_parallel_max_num" requests run at once, over all clients; a request
// beyond waits in its client's queue and starts when one ends, and the server keeps no more
// request threads than that.
TEST_F(DmServerE2E, AtMostTheParallelLimitOfRequestsRunAtOnce) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 2;
        ini["log"]["level"] = "trace";
    });
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(send(*a, echo("a1", "wait")));
    ASSERT_TRUE(send(*a, echo("a2", "wait")));
    ASSERT_TRUE(send(*b, echo("b1", "wait")));
    ASSERT_TRUE(send(*b, echo("b2", "quick")));
    // Which request of a client ends first depends on which requests took the two places first.
    const auto two_replies = [](dm_wire_client& c) {
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            auto reply = next_reply(c);
            if (reply && reply->kind == 'R') ids.push_back(reply->request_id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(two_replies(*a), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(two_replies(*b), (std::vector<std::string>{"b1", "b2"}));

    const std::string log = server_->log_text();
    int running = 0, most = 0;
    static const std::regex step(R"((DO|DONE) REQUEST:sync_echo)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), step); it != std::sregex_iterator();
         ++it) {
        running += (*it)[1] == "DO" ? 1 : -1;
        most = std::max(most, running);
    }
    EXPECT_EQ(running, 0);
    EXPECT_EQ(most, 2);
    EXPECT_LE(server_->count_in_log("CreateThread(): thread_id="), 2u);
}

// A client that goes away loses its queued requests and the proxies it created.
TEST_F(DmServerE2E, DisconnectDropsQueuedRequestsAndDeletesTheClientsProxies) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 1;
        ini["log"]["level"] = "trace";
    });
    // Clients are registered in the order they connect; the first was start()'s probe.
    auto leaving = connect();
    const std::string client_id = second_client_id();
    ASSERT_FALSE(client_id.empty());

    // A proxy owned by that client, put straight into the server's store.
    using persistent::dm_persistent_data_manager;
    dm_persistent_data_manager::initialize(server_->folder().file("repository") +
                                           "/persistent_data.db");
    std::string table_id, proxy_id, other_proxy_id;
    dm_persistent_data_manager::store_table_data(table_id, "file:///nowhere.kcf", 10, true);
    dm_persistent_data_manager::store_table_data_proxy("S", client_id, table_id, proxy_id);
    dm_persistent_data_manager::store_table_data_proxy("S", "someone-else", table_id,
                                                       other_proxy_id);
    ASSERT_TRUE(dm_persistent_data_manager::has_proxy(proxy_id));

    ASSERT_TRUE(send(*leaving, echo("w", "wait")));
    ASSERT_TRUE(server_->wait_for_log("DO REQUEST:sync_echo"));
    ASSERT_TRUE(send(*leaving, echo("q1", "dropped")));
    ASSERT_TRUE(send(*leaving, echo("q2", "dropped")));
    ASSERT_TRUE(server_->wait_for_log("RECV REQ:", 3));
    leaving->close();
    ASSERT_TRUE(server_->wait_for_log("DISCONNECT CLIENT: client_id=" + client_id));

    auto staying = connect();
    ASSERT_TRUE(send(*staying, echo("s", "after")));
    expect_reply(*staying, 'R', "s");
    // "w" and "s" ran; q1 and q2 never did.
    EXPECT_EQ(server_->count_in_log("DO REQUEST:sync_echo"), 2u);
    EXPECT_EQ(server_->count_in_log("SEND RES: request_id=q"), 0u);
    EXPECT_FALSE(dm_persistent_data_manager::has_proxy(proxy_id));
    EXPECT_TRUE(dm_persistent_data_manager::has_proxy(other_proxy_id));
    dm_persistent_data_manager::terminate();
}

// A request still running when its client goes away may yet create proxies: they are deleted when
// the client's last running request ends (stopped by the disconnect), not when the client leaves.
TEST_F(DmServerE2E, ProxiesMadeWhileTheLastRequestRunsAreDeletedWhenItEnds) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 2;
        ini["log"]["level"] = "trace";
    });
    // The store is opened and the table made first, so that little happens in the three seconds
    // the requests run (sanitizer builds on a loaded machine are slow).
    using persistent::dm_persistent_data_manager;
    dm_persistent_data_manager::initialize(server_->folder().file("repository") +
                                           "/persistent_data.db");
    std::string table_id, proxy_id, other_proxy_id;
    dm_persistent_data_manager::store_table_data(table_id, "file:///nowhere.kcf", 10, true);
    dm_persistent_data_manager::store_table_data_proxy("S", "someone-else", table_id,
                                                       other_proxy_id);

    auto leaving = connect();
    const std::string client_id = second_client_id();
    ASSERT_FALSE(client_id.empty());
    ASSERT_TRUE(send(*leaving, echo("w1", "wait")));
    ASSERT_TRUE(send(*leaving, echo("w2", "wait")));
    ASSERT_TRUE(server_->wait_for_log("DO REQUEST:sync_echo", 2));
    // A proxy made for that client by a request that is still running (put straight into the
    // store, as the request would).
    dm_persistent_data_manager::store_table_data_proxy("S", client_id, table_id, proxy_id);
    leaving->close();
    ASSERT_TRUE(server_->wait_for_log("DISCONNECT CLIENT: client_id=" + client_id));
    // Both requests were running when the client left (they stop at once now, so only the log
    // of the disconnect tells): the deletion waited for them.
    ASSERT_EQ(server_->count_in_log("delete_client_proxies() after the running requests: "
                                    "client_id=" +
                                    client_id + " running=2"),
              1u)
        << "the requests ended before the client left";

    ASSERT_TRUE(server_->wait_for_log("delete_client_proxies(): client_id=" + client_id));
    // The line comes as the deletion starts: its transaction may still be on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dm_persistent_data_manager::has_proxy(proxy_id) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = server_->log_text();
    // Deleted once, after both requests had ended.
    EXPECT_EQ(server_->count_in_log("delete_client_proxies(): client_id=" + client_id), 1u);
    EXPECT_LT(log.rfind("DONE REQUEST:sync_echo"),
              log.find("delete_client_proxies(): client_id=" + client_id));
    EXPECT_FALSE(dm_persistent_data_manager::has_proxy(proxy_id));
    EXPECT_TRUE(dm_persistent_data_manager::has_proxy(other_proxy_id));

    // Another client still finds the server serving.
    auto staying = connect();
    ASSERT_TRUE(send(*staying, echo("s", "after")));
    expect_reply(*staying, 'R', "s");
    dm_persistent_data_manager::terminate();
}

TEST_F(DmServerE2E, ShutdownServerEndsTheProcessWithoutResponse) {
    start();
    auto c = connect();
    ASSERT_TRUE(send(*c, make_request("shutdown_server", "bye", "s1")));
    EXPECT_TRUE(wait_closed(*c));
    EXPECT_EQ(server_->wait_exit(), 0);
    const std::string log = server_->log_text();
    EXPECT_NE(log.find("dm_server::terminate_signal_handler(0)"), std::string::npos);
    EXPECT_NE(log.find("dm_standalone_server::terminated"), std::string::npos);
    EXPECT_EQ(log.find("SEND RES: request_id=bye"), std::string::npos);
}

TEST_F(DmServerE2E, TerminationSignalsEndTheProcessCleanly) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        start();
        auto c = connect();
        ASSERT_TRUE(send(*c, echo("r", "hi")));
        expect_reply(*c, 'R', "r");
        ASSERT_TRUE(server_->process().send_signal(signal_number));
        EXPECT_EQ(server_->wait_exit(), 0) << signal_number;
        const std::string log = server_->log_text();
        const auto handler =
            log.find("dm_server::terminate_signal_handler(" + std::to_string(signal_number) + ")");
        ASSERT_NE(handler, std::string::npos) << signal_number;
        EXPECT_NE(log.find("dm_standalone_server::terminated", handler), std::string::npos);
    }
}

TEST_F(DmServerE2E, MissingRepositoryEndsTheStartWithExitCodeOne) {
    server_ =
        std::make_unique<dm_test_server>([](Json::Value& ini) { ini.removeMember("repository"); });
    ASSERT_TRUE(server_->spawn());
    EXPECT_EQ(server_->wait_exit(), 1);
    EXPECT_NE(
        server_->log_text().find(
            "fail to run server: "
            R"([["DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING","no repository in initfile"]])"),
        std::string::npos);
}

TEST_F(DmServerE2E, PortInUseEndsTheStartWithExitCodeOne) {
    start();
    dm_test_server second([&](Json::Value& ini) { ini["port"] = server_->port(); });
    ASSERT_TRUE(second.spawn());
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log_text().find("fail to bind(): error="), std::string::npos);
    EXPECT_NE(second.log_text().find("fail to run server: "), std::string::npos);
}

// A port bound by another socket (not listening), as a connection of a test running beside this
// one may take a picked port as its local port between the pick and the bind; -1 on failure.
int hold_port(std::uint16_t port) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(holder);
        return -1;
    }
    return holder;
}

TEST_F(DmServerE2E, AStartWhosePickedPortWasTakenMovesToAnotherPort) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "HTTP port taken" : "port taken");
        dm_test_server server([&](Json::Value& ini) {
            if (!http) return;
            ini["http_port"] = free_loopback_port();
            ini["http_root_url"] = folder_of(ini);
        });
        const std::uint16_t picked = http ? server.http_port() : server.port();
        const int holder = hold_port(picked);
        ASSERT_GE(holder, 0);
        const bool started = server.start();
        ::close(holder);
        ASSERT_TRUE(started);
        EXPECT_NE(http ? server.http_port() : server.port(), picked);
        EXPECT_NE(server.log_text().find(http ? "fail to bind() for http_port: error=98"
                                              : "fail to bind(): error=98"),
                  std::string::npos);
        auto c = server.connect();
        ASSERT_TRUE(send(*c, echo("r", "hi")));
        expect_reply(*c, 'R', "r");
    }
}

TEST_F(DmServerE2E, LogFileNameLineFormatAndLevel) {
    start([](Json::Value& ini) { ini["log"]["level"] = "error"; });
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("r", "hi")));
    expect_reply(*c, 'R', "r");
    auto broken = connect();
    ASSERT_TRUE(broken->send_raw("0000000000"));
    EXPECT_TRUE(wait_closed(*broken));
    ASSERT_TRUE(server_->wait_for_log("fail to handle message: "));

    // <file_url>_YYYYMMDD.log, dated today.
    const std::string name = std::filesystem::path(server_->log_file_path()).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(dm_server_20[0-9]{6}\.log)"))) << name;
    const std::string log = server_->log_text();
    EXPECT_EQ(log.find("RECV REQ: client_id="), std::string::npos);  // debug lines filtered out
    std::istringstream lines(log);
    static const std::regex line_form(
        R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\]\[error\]: .+)");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        ++count;
    }
    EXPECT_GE(count, 2);

    // A restart on the same day appends to the same file.
    ASSERT_TRUE(server_->process().send_signal(SIGTERM));
    ASSERT_EQ(server_->wait_exit(), 0);
    const std::string init_file = server_->init_file();
    platform::dm_process again;
    int error = 0;
    platform::dm_process::options outputs;
    outputs.stdout_path = server_->folder().file("o2");
    outputs.stderr_path = server_->folder().file("e2");
    ASSERT_TRUE(again.start(DM_SERVER_BINARY, {"-i", init_file}, outputs, error));
    auto c2 = std::make_unique<dm_wire_client>();
    ASSERT_TRUE(c2->connect_with_retry("127.0.0.1", server_->port(), 60s));
    ASSERT_TRUE(c2->send_raw("0000000000"));
    EXPECT_TRUE(wait_closed(*c2));
    EXPECT_TRUE(server_->wait_for_log("fail to handle message: ", 2));
    EXPECT_EQ(server_->log_text().substr(0, log.size()), log);
}

TEST_F(DmServerE2E, UnknownLogLevelStopsTheStart) {
    server_ =
        std::make_unique<dm_test_server>([](Json::Value& ini) { ini["log"]["level"] = "warn"; });
    ASSERT_TRUE(server_->spawn());
    EXPECT_EQ(server_->wait_exit(), 1);
    EXPECT_NE(
        server_->stderr_text().find(
            R"(fail to run server: [["DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING","unknown loglevel: warn"]])"),
        std::string::npos)
        << server_->stderr_text() << "|" << server_->stdout_text() << "|" << server_->init_file();
}

}  // namespace
}  // namespace qel::dm::test
