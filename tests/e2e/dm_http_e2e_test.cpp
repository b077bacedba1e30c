// The HTTP port of a real dm_server: the front end's files (and nothing outside their folder),
// the Origin check of the WebSocket upgrade, WebSocket clients as clients like any other, and the
// limits that hold for TCP clients holding for them too.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/server/dm_base64.h"
#include "support/dm_test_server.h"
#include "support/dm_test_ws_client.h"

namespace qel::dm::test {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The parts of one response that the tests compare. A header missing from the response leaves its
// string empty, because Beast gives an empty view for an absent field.
struct http_answer {
    unsigned status = 0;
    std::string content_type;
    std::string content_length;
    std::string body;
};

// Sends `raw` (a whole request) on a new connection and reads one response.
std::optional<http_answer> raw_http(std::uint16_t port, const std::string& raw) {
    // The context lives for this one request, so no two calls share a connection or pending work.
    net::io_context io;
    beast::tcp_stream stream(io);
    // One deadline covers connecting, writing and reading together, as it is not renewed between
    // them. Beast applies it to asynchronous operations only, which is why none of the steps uses
    // a blocking call.
    stream.expires_after(io_timeout);
    // Each step gives run_operation a lambda that starts one asynchronous operation with the
    // handler passed in. A true result counts as failure and ends the function with nullopt.
    if (run_operation(io, [&](auto h) {
            stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), h);
        })) {
        return std::nullopt;
    }
    // The bytes go out exactly as given, so a test can send a request that an HTTP library would
    // refuse to compose.
    if (run_operation(io, [&](auto h) { net::async_write(stream, net::buffer(raw), h); })) {
        return std::nullopt;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test. Without the skip, the parser would wait for the bytes that Content-Length announces
    // and the read would fail.
    parser.skip(raw.rfind("HEAD ", 0) == 0);  // a HEAD response has no body to read
    // A connection that closes before a whole response has arrived also ends in nullopt, so
    // callers can tell "no answer" from an answer with an error status.
    if (run_operation(io, [&](auto h) { http::async_read(stream, buffer, parser, h); }))
        return std::nullopt;
    const auto& response = parser.get();
    return http_answer{response.result_int(), std::string(response[http::field::content_type]),
                       std::string(response[http::field::content_length]), response.body()};
}

// The target is pasted into the request line unchanged, so "/%2e%2e/secret.txt" or a backslash
// reaches the server as written and is not tidied up on the way. It must therefore hold no space
// or line break unless the test wants a broken request line.
std::optional<http_answer> get(std::uint16_t port, const std::string& target,
                               const std::string& method = "GET") {
    return raw_http(
        port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// A server with its HTTP port on and a front end folder "www" holding a few files, beside a file
// that must never be served.
class DmHttpE2E : public ::testing::Test {
  protected:
    // Each test calls this itself, before anything else, because the settings differ from test to
    // test. `edit` is applied after the fixture's own settings and can override them.
    void start(const std::function<void(Json::Value&)>& edit = {}) {
        // The port is picked before the server exists because the configuration has to name it.
        http_port_ = free_loopback_port();
        server_ = std::make_unique<dm_test_server>([&](Json::Value& ini) {
            const std::string folder = folder_of(ini);
            root_ = folder + "/www";
            std::filesystem::create_directories(root_ + "/sub");
            // This folder gets no index file, unlike "/sub": asking for "/folder" must give 404,
            // while "/sub/" is answered with its index.
            std::filesystem::create_directories(root_ + "/folder");
            write(root_ + "/index.html", "<h1>front end</h1>");
            write(root_ + "/app.js", "export const x = 1;");
            write(root_ + "/sub/index.html", "sub index");
            write(folder + "/secret.txt", "secret");
            // The link's target does exist, so a 404 for "/link-out.txt" cannot come from a
            // dangling link.
            std::filesystem::create_symlink(folder + "/secret.txt", root_ + "/link-out.txt");
            ::mkfifo((root_ + "/fifo.js").c_str(), 0600);
            ini["http_port"] = http_port_;
            ini["http_root_url"] = root_;
            if (edit) edit(ini);
        });
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        http_port_ = server_->http_port();  // another one when that was taken meanwhile
    }

    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the next step runs. The folder must already exist, and binary mode keeps the byte
    // count equal to the length of the text.
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    // The message is placed between JSON quotes without escaping, so it must hold no quote,
    // backslash or control character. With type "async_echo" the request yields an event besides
    // its response.
    std::string echo(const std::string& id, const std::string& message,
                     const std::string& type = "sync_echo", const std::string& session = "s1") {
        return make_request(type, id, session, R"({"message":")" + message + R"("})");
    }

    // Valid only after start(), which may replace the port first chosen by the one the server
    // reports.
    std::uint16_t http_port_ = 0;
    // The served folder. Its parent holds secret.txt, so a single step up from here reaches a file
    // that must stay out of every answer.
    std::string root_;
    std::unique_ptr<dm_test_server> server_;
};

TEST_F(DmHttpE2E, ServesTheFrontEndFolderAndNothingOutsideIt) {
    start();
    struct file_case {
        std::string target;
        std::string method;
        unsigned status;
        std::string body;  // checked when the status is 200
        std::string content_type;
    };
    // The 400 rows are refused for the form of their target, the 404 rows are well formed but name
    // nothing that may be served. "%61" is "a", so "/%61pp.js" is "/app.js".
    // "/sub/%2E%2E/%2E%2E/secret.txt" decodes to "/sub/../../secret.txt", which climbs from
    // "www/sub" to the folder that holds the secret.
    const std::vector<file_case> cases{
        {"/", "GET", 200, "<h1>front end</h1>", "text/html; charset=utf-8"},
        {"/index.html?x=1#top", "GET", 200, "<h1>front end</h1>", "text/html; charset=utf-8"},
        {"/app.js", "GET", 200, "export const x = 1;", "text/javascript; charset=utf-8"},
        {"/%61pp.js", "GET", 200, "export const x = 1;", "text/javascript; charset=utf-8"},
        {"/sub/", "GET", 200, "sub index", "text/html; charset=utf-8"},
        {"/missing.js", "GET", 404, "", ""},
        {"/folder", "GET", 404, "", ""},
        // Out of the folder, however it is written.
        {"/../secret.txt", "GET", 400, "", ""},
        {"/%2e%2e/secret.txt", "GET", 400, "", ""},
        {"/sub/%2E%2E/%2E%2E/secret.txt", "GET", 400, "", ""},
        {"/..%2fsecret.txt", "GET", 400, "", ""},
        {"/sub\\..\\..\\secret.txt", "GET", 400, "", ""},
        {"/app.js%00.html", "GET", 400, "", ""},
        {"//etc/passwd", "GET", 400, "", ""},
        {"http://127.0.0.1/etc/passwd", "GET", 400, "", ""},
        // A link out of the folder, and a FIFO that would block a reader.
        {"/link-out.txt", "GET", 404, "", ""},
        {"/fifo.js", "GET", 404, "", ""},
        {"/app.js", "POST", 405, "", ""},
        {"/app.js", "DELETE", 405, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto answer = get(http_port_, c.target, c.method);
        // No answer at all ends the test here, while a wrong status or body is only recorded, so
        // the remaining targets are still tried.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer->body, c.body);
            EXPECT_EQ(answer->content_type, c.content_type);
        } else {
            // An error status alone would not show that the content stayed back, so the body is
            // searched too. An error page that repeated a target such as "/../secret.txt" would
            // also fail here.
            EXPECT_EQ(answer->body.find("secret"), std::string::npos);
        }
    }
    auto head = get(http_port_, "/app.js", "HEAD");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200u);
    // The length announced is that of the file a GET would send: "export const x = 1;" has 19
    // characters.
    EXPECT_EQ(head->content_length, "19");
    EXPECT_EQ(head->body, "");
}

TEST_F(DmHttpE2E, BrokenHttpGetsItsErrorAndTheServerKeepsServing) {
    start();
    struct raw_case {
        std::string name;
        std::string request;
        unsigned status;
    };
    // The row "a body" is valid HTTP, and is refused because a GET here may carry no content. The
    // last row has a 20000-character field and expects 431, so an oversized header must be told
    // apart from a malformed one.
    const std::vector<raw_case> cases{
        {"not http", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"header too large",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = raw_http(http_port_, c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
    }
    // A connection that sends half a request and goes away costs nothing.
    {
        // The socket closes at the end of this block, leaving the server with a request line cut
        // off after "GET /index.h" and no one to answer.
        net::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_port_));
        net::write(socket, net::buffer(std::string("GET /index.h")));
    }
    // The check comes last, so it covers what all the broken requests and the abandoned connection
    // left behind.
    auto answer = get(http_port_, "/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
}

TEST_F(DmHttpE2E, WebSocketOpensOnlyForTheServersOwnOriginsAndConfiguredOnes) {
    start([](Json::Value& ini) {
        // The setting has to be an array even for a single origin; a plain string stops the server
        // from starting, as BadHttpSettingsStopTheStart checks.
        ini["http_allowed_origins"] = Json::Value(Json::arrayValue);
        ini["http_allowed_origins"].append("http://app.example:8080");
    });
    // Read after start(), since the server may have ended up on another port than the one first
    // chosen.
    const std::string port = std::to_string(http_port_);
    struct origin_case {
        std::string origin;
        bool opens;
    };
    const std::vector<origin_case> cases{
        {"", true},  // not a browser page
        {"http://127.0.0.1:" + port, true},
        {"http://localhost:" + port, true},
        {"HTTP://LOCALHOST:" + port, true},
        {"http://[::1]:" + port, true},
        {"http://app.example:8080", true},
        {"http://evil.example", false},
        {"http://127.0.0.1:" + std::to_string(http_port_ + 1), false},
        {"http://127.0.0.1:" + port + ".evil.example", false},
        {"https://app.example:8080", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        ws_client ws(http_port_, c.origin);
        EXPECT_EQ(ws.open(), c.opens) << ws.error.message();
        if (!c.opens) {
            // This error means that the server answered the handshake with something other than a
            // switch of protocols. A dropped connection would give a different error and fail the
            // check.
            EXPECT_EQ(ws.error, websocket::error::upgrade_declined);
        }
    }
    EXPECT_TRUE(server_->wait_for_log("websocket refused: origin=http://evil.example"));
    // Only /ws upgrades.
    auto answer = raw_http(http_port_,
                           "GET /other HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
                           "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                           "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    // The request is a complete upgrade without an Origin header, so its path is what the refusal
    // must rest on.
    EXPECT_EQ(answer->status, 404u);
}

TEST_F(DmHttpE2E, WebSocketClientIsAClientLikeAnyOther) {
    start();
    ws_client ws(http_port_);
    ASSERT_TRUE(ws.open()) << ws.error.message();
    auto tcp_client = server_->connect();
    ASSERT_TRUE(tcp_client->is_connected());

    // A response, with text outside ASCII both ways.
    ASSERT_FALSE(ws.send(echo("id-1", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC")));
    // The argument is the length of the request id in the reply, 4 for "id-1" and 5 for "tcp-2". A
    // reply begins with a kind letter joined directly to that id, as in "Rid-1", so the length
    // tells where the JSON starts.
    auto reply = ws.reply(4);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, "Rid-1");
    EXPECT_EQ(reply->second["response_param"]["message"].asString(),
              "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC");

    // Both registered at one session: an event caused by either reaches both.
    ASSERT_FALSE(
        ws.send(make_request("register_at_session", "id-2", "s1", R"({"session_id":"s1"})")));
    // Each registration is confirmed before the next step. Otherwise the event could be raised
    // while one client is not yet registered.
    ASSERT_TRUE(ws.reply(4).has_value());
    ASSERT_TRUE(send(*tcp_client,
                     make_request("register_at_session", "tcp-1", "s1", R"({"session_id":"s1"})")));
    ASSERT_TRUE(next_reply(*tcp_client).has_value());
    ASSERT_TRUE(send(*tcp_client, echo("tcp-2", "from tcp", "async_echo")));
    // Only the event arrives here: the response to "tcp-2" belongs to the TCP client that sent the
    // request.
    reply = ws.reply(5);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, "Etcp-2");
    EXPECT_EQ(reply->second["event_type_id"].asString(), "echoed");
    tcp_client->expect_request_id("id-3");  // another client's id, for splitting its event
    ASSERT_FALSE(ws.send(echo("id-3", "from ws", "async_echo")));
    std::vector<std::string> kinds;
    // The response and the event for "id-3" may come in either order, so both are collected and
    // then sorted, which puts "Eid-3" before "Rid-3".
    for (int i = 0; i < 2; ++i) {
        auto r = ws.reply(4);
        ASSERT_TRUE(r.has_value());
        kinds.push_back(r->first);
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"Eid-3", "Rid-3"}));
    bool tcp_saw_event = false;
    // The TCP client still has its own response and event for "tcp-2" unread. The loop passes over
    // them, and ends without success when next_reply has nothing more to give.
    while (auto r = next_reply(*tcp_client)) {
        if (r->kind == 'E' && r->request_id == "id-3") {
            tcp_saw_event = true;
            break;
        }
    }
    EXPECT_TRUE(tcp_saw_event);
}

TEST_F(DmHttpE2E, BrokenWebSocketMessagesEndOnlyThatConnection) {
    start([](Json::Value& ini) { ini["request_max_size"] = 1000; });
    struct message_case {
        std::string name;
        std::string message;
    };
    // These texts go out through send_raw because the encoded form itself is what varies. The
    // first row is encoded here: 2000 spaces become 2668 characters, so both forms exceed the
    // limit of 1000.
    const std::vector<message_case> cases{
        {"larger than request_max_size", server::base64_encode(std::string(2000, ' '))},
        {"not base64", "this is not base64!"},
        {"empty once decoded", "===="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws_client bad(http_port_);
        ASSERT_TRUE(bad.open());
        // Sending has to succeed: the connection must end because of what the server read, not
        // because the message never left.
        ASSERT_FALSE(bad.send_raw(c.message));
        EXPECT_TRUE(bad.closed_by_server());
        // Everyone else is still served.
        ws_client good(http_port_);
        ASSERT_TRUE(good.open());
        ASSERT_FALSE(good.send(echo("ok-1", "still here")));
        auto reply = good.reply(4);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->first, "Rok-1");
    }
}

// A client that ends its WebSocket with the closing handshake takes only its own connection with
// it: connections opened right after it (which may get the descriptor number its connection had)
// are answered. Clients come and go in waves, as a page reloading its views does.
TEST_F(DmHttpE2E, ClosedWebSocketsLeaveLaterConnectionsAlone) {
    start();
    // 30 waves of 4 clients make 120 connections, enough turnover for descriptor numbers to be
    // used again.
    const int waves = 30;
    const int clients_per_wave = 4;
    int failed = 0;
    std::string first_failure;
    for (int wave = 0; wave < waves; ++wave) {
        // The four clients of a wave are all created before the first is used, and closed only
        // after the last was answered, so they are connected at the same time.
        std::vector<std::unique_ptr<ws_client>> clients;
        for (int c = 0; c < clients_per_wave; ++c) {
            clients.push_back(std::make_unique<ws_client>(http_port_));
        }
        for (int c = 0; c < clients_per_wave; ++c) {
            // Adding 100 keeps the wave number at three digits, so the ids run from "w100c0" to
            // "w129c3", each unique and six characters long.
            const std::string id = "w" + std::to_string(100 + wave) + "c" + std::to_string(c);
            ws_client& ws = *clients[c];
            // Stays empty on success. The chain below stops at the first step that fails, because
            // each step needs the one before it.
            std::string what;
            if (!ws.open()) {
                what = "handshake: " + ws.error.message();
            } else if (const auto error = ws.send(echo(id, "hello"))) {
                what = "send: " + error.message();
            } else if (auto reply = ws.reply(id.size()); !reply) {
                what = "no answer: " + ws.last_read_error.message();
            } else if (reply->first != "R" + id) {
                what = "answer " + reply->first;
            }
            // The counter moves only when something failed, and only the first failure keeps its
            // text. Nothing is asserted inside the loop, so all waves run and the final count
            // shows how widespread a failure is.
            if (!what.empty() && failed++ == 0) first_failure = id + " " + what;
        }
        for (auto& ws : clients) {
            // A client whose handshake failed has no WebSocket to close.
            if (ws->open()) ws->close();
        }
    }
    EXPECT_EQ(failed, 0) << "first: " << first_failure;
}

// A WebSocket client registered at a session that never reads is disconnected after the send
// time-out; a TCP client of the same session keeps getting every event.
TEST_F(DmHttpE2E, WebSocketClientThatStopsReadingIsDisconnected) {
    start([](Json::Value& ini) {
        ini["request_parallel_max_num"] = 2;
        ini["send_timeout_ms"] = 300;
        ini["log"]["level"] = "info";
    });
    ws_client stuck(http_port_);
    ASSERT_TRUE(stuck.open());
    // A small receive buffer lets the kernel take in less on the client's behalf, so the server's
    // sends stall sooner. It is set before the registration, and so before any event is on its
    // way.
    const int small_buffer = 4096;
    ASSERT_EQ(::setsockopt(stuck.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small_buffer,
                           sizeof(small_buffer)),
              0);
    ASSERT_FALSE(
        stuck.send(make_request("register_at_session", "st-1", "s1", R"({"session_id":"s1"})")));
    // The last read on this connection; from here on its data piles up.
    ASSERT_TRUE(stuck.reply(4).has_value());
    auto reader = server_->connect();
    ASSERT_TRUE(
        send(*reader, make_request("register_at_session", "rd-1", "s1", R"({"session_id":"s1"})")));
    ASSERT_TRUE(next_reply(*reader).has_value());
    // Forty requests of this size carry 8,000,000 characters between them, against a receive
    // buffer requested at 4096 bytes.
    const std::string big(200000, 'x');
    int events_seen = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "big-" + std::to_string(100 + i);
        ASSERT_TRUE(send(*reader, echo(id, big, "async_echo")));
        // Every async_echo brings this client a response and an event, in either order. Reading
        // both before the next request keeps it from falling behind, so the stuck client is the
        // only one that does.
        for (int k = 0; k < 2; ++k) {
            auto r = next_reply(*reader);
            ASSERT_TRUE(r.has_value()) << id;
            if (r->kind == 'E') ++events_seen;
        }
    }
    EXPECT_EQ(events_seen, 40);
    EXPECT_TRUE(server_->wait_for_log("fail to send to client, disconnecting it"));
}

TEST_F(DmHttpE2E, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    start([](Json::Value& ini) { ini["max_connections"] = 2; });
    net::io_context io;
    // The sockets must outlive the check of the third connection, since destroying one would free
    // its place.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_port_));
    }
    // Both places are taken by connections that send nothing: the next one is closed at once.
    tcp::socket third(io);
    // Connecting succeeds even beyond the limit, because the kernel completes the TCP handshake
    // before the server decides. The refusal shows only in the log and in the read below.
    third.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), http_port_));
    EXPECT_TRUE(server_->wait_for_log("http connection refused: max_connections=2"));
    char byte = 0;
    beast::error_code ec;
    // The read blocks until the server acts. End of file means an orderly close; a reset would
    // give another error.
    third.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
    idle.clear();
    // Places free again once those go.
    std::optional<http_answer> answer;
    // The server notices the closed sockets in its own time, so early attempts may still be
    // refused. With 50 ms after each attempt that got no answer, the loop sleeps for about 5
    // seconds at most.
    for (int attempt = 0; attempt < 100 && !(answer && answer->status == 200); ++attempt) {
        answer = get(http_port_, "/");
        if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
}

// Without "http_root_url" the HTTP port serves the front end that comes with the server: the
// folder "web" beside the program file when there is one (an installation), else the source
// tree's "web" (a program of a build folder). The log names the folder served.
TEST(DmHttpFrontEndE2E, WithoutARootFolderTheBundledFrontEndIsServed) {
    const std::filesystem::path built_program(DM_SERVER_BINARY);
    // A "web" folder here would take precedence over the source tree's, and the "build folder"
    // case would then test the wrong choice.
    ASSERT_FALSE(std::filesystem::exists(built_program.parent_path() / "web" / "index.html"))
        << "the build folder holds a front end of its own";
    const std::filesystem::path source_web = std::filesystem::path(DM_SOURCE_DIR) / "web";
    std::ifstream source_index(source_web / "index.html", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string source_index_text((std::istreambuf_iterator<char>(source_index)),
                                        std::istreambuf_iterator<char>());
    // A missing file also reads as empty text, and comparing with that would prove nothing.
    ASSERT_FALSE(source_index_text.empty());

    struct program_case {
        std::string name;
        bool installed;  // a copy of the program with a "web" folder beside it
    };
    for (const program_case& c : {program_case{"build folder", false}, {"installed", true}}) {
        SCOPED_TRACE(c.name);
        const std::uint16_t http_port = free_loopback_port();
        dm_test_server server([&](Json::Value& ini) { ini["http_port"] = http_port; });
        std::string program = built_program.string();
        std::filesystem::path served = source_web;
        std::string index_text = source_index_text;
        // The installed case gets an index text of its own, so the body of the answer tells which
        // of the two folders was served.
        if (c.installed) {
            const std::filesystem::path bin = server.folder().path() / "bin";
            // Creates "bin" along with "web", so it has to come before the program is copied
            // there.
            std::filesystem::create_directories(bin / "web");
            program = (bin / "dm_server").string();
            std::filesystem::copy_file(built_program, program);
            served = bin / "web";
            index_text = "<h1>installed front end</h1>";
            std::ofstream(served / "index.html", std::ios::binary) << index_text;
        }
        // The process is launched directly because the program path differs between the cases.
        // That is also why the log is awaited below before the first request.
        platform::dm_process::options opts;
        opts.stdout_path = server.folder().file("stdout.txt");
        opts.stderr_path = server.folder().file("stderr.txt");
        int error = 0;
        ASSERT_TRUE(server.process().start(program, {"-i", server.init_file()}, opts, error));
        ASSERT_TRUE(server.wait_for_log("http listening on")) << server.stderr_text();

        auto answer = get(http_port, "/");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->content_type, "text/html; charset=utf-8");
        EXPECT_EQ(answer->body, index_text);
        // The log is expected to hold the canonical path, with links and dots resolved. The line
        // break at the end stops a longer path with the same beginning from counting as a match.
        EXPECT_EQ(server.count_in_log("serving the front end from " +
                                      std::filesystem::canonical(served).string() + "\n"),
                  1u)
            << server.log_text();
    }
}

TEST(DmHttpStartE2E, BadHttpSettingsStopTheStart) {
    // Each edit breaks one setting: a port above 65535, a port given as text, a root folder that
    // does not exist, and origins given as text in place of an array.
    const std::vector<std::function<void(Json::Value&)>> edits{
        [](Json::Value& ini) { ini["http_port"] = 70000; },
        [](Json::Value& ini) { ini["http_port"] = "8080"; },
        [](Json::Value& ini) {
            // A usable port is set so that the missing folder is the only reason left for the
            // start to fail; the next edit does the same for the origins.
            ini["http_port"] = free_loopback_port();
            ini["http_root_url"] = folder_of(ini) + "/no-such-folder";
        },
        [](Json::Value& ini) {
            ini["http_port"] = free_loopback_port();
            ini["http_allowed_origins"] = "http://a.example";
        },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        dm_test_server server(edits[i]);
        // The server is only launched, not awaited as ready, since the expected outcome is that it
        // exits with code 1.
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1) << server.stderr_text();
    }
}

}  // namespace
}  // namespace qel::dm::test
