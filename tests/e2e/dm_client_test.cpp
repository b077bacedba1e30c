// The command-line client: what it sends, how it splits replies, what it prints; and the program
// itself against a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dm_client/dm_client_session.h"
#include "dm_client/dm_wire_client.h"
#include "qel/dm/server/dm_base64.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_reply;

// Path of the built client program, which the last test starts as a child process, so it must
// exist before that test runs.
const std::string client_binary = std::string(DM_BINARY_DIR) + "/tools/dm_client/dm_client";

// Covers how a request typed by a user becomes one complete line for the server. The same request
// object is passed to each call, so the second successful call must replace the values left by the
// first.
TEST(DmClientSession, MissingEnvelopeKeysAreFilledIn) {
    client::dm_prepared_request request;
    std::string error;
    ASSERT_TRUE(client::complete_request(R"({"request_type":"sync_echo"})", "S", request, error));
    EXPECT_EQ(request.request_id.size(), 36u);
    EXPECT_EQ(request.request_type, "sync_echo");
    // The generated id can't be predicted, so the expected text is built around the id the call
    // reports. Keys come out in alphabetical order, a missing request_param becomes an empty
    // object and one newline ends the text.
    EXPECT_EQ(request.text,
              R"({"request_id":")" + request.request_id +
                  R"(","request_param":{},"request_type":"sync_echo","session_id":"S"})"
                  "\n");
    // What is given stays as given.
    ASSERT_TRUE(client::complete_request(
        R"({"request_type":"t","request_id":"id","session_id":"mine","request_param":{"a":1}})",
        "S", request, error));
    // Only the key order differs from the input: the session "mine" wins over the default "S"
    // passed beside it.
    EXPECT_EQ(
        request.text,
        R"({"request_id":"id","request_param":{"a":1},"request_type":"t","session_id":"mine"})"
        "\n");
    // Refused are text that is not JSON, JSON that is not an object, and an object whose
    // request_id is a number.
    for (const std::string bad : {"not json", "[1]", R"({"request_id":5})"})
        EXPECT_FALSE(client::complete_request(bad, "S", request, error)) << bad;
}

// A reply body is a kind letter, the request id and base64 text with no separator, so the end of
// the id must come from the ids already known or from a fixed length.
TEST(DmClientSession, RepliesSplitAtKnownIdsElseAtTheFixedLength) {
    const std::string json = "{\"a\":1}\n";
    const std::string b64 = server::base64_encode(json);
    const std::string uuid = "0f6c0a9e-1111-4222-8333-444455556666";
    struct split_case {
        std::string body;
        std::set<std::string> known;
        std::string id;
    };
    // The 8 bytes of json encode to 12 base64 characters. In the third case "abc" also matches,
    // but would leave "d" in front of them, 13 characters that no longer decode to json. The last
    // case knows only an id that does not match and falls back to the fixed length.
    const split_case cases[] = {
        {"R" + uuid + b64, {}, uuid},
        {"Eabc" + b64, {"abc"}, "abc"},
        {"Rabcd" + b64, {"abc", "abcd"}, "abcd"},  // the longest known id wins
        {"R" + uuid + b64, {"zzz"}, uuid},
    };
    for (const auto& c : cases) {
        dm_reply reply;
        std::string error;
        ASSERT_TRUE(client::dm_wire_client::split_reply(c.body, c.known, 36, reply, error))
            << c.body << " " << error;
        EXPECT_EQ(reply.kind, c.body[0]);
        EXPECT_EQ(reply.request_id, c.id);
        EXPECT_EQ(reply.json, json);
    }
    dm_reply reply;
    std::string error;
    // In turn: a kind other than R or E, two characters where an id needs 36, and a complete id
    // followed by text outside the base64 alphabet.
    EXPECT_FALSE(client::dm_wire_client::split_reply("Xabc", {}, 3, reply, error));
    EXPECT_FALSE(client::dm_wire_client::split_reply("Rab", {}, 36, reply, error));
    EXPECT_FALSE(client::dm_wire_client::split_reply("Rabc!!!!", {}, 3, reply, error));
}

TEST(DmClientSession, EachReplyIsOneJsonLine) {
    // The quote in the id must be escaped and the body's final newline dropped, or the output
    // would not be one valid JSON line.
    EXPECT_EQ(client::reply_line({'R', "id\"1", "{\"a\":1}\n"}),
              R"({"kind":"response","request_id":"id\"1","body":{"a":1}})");
    EXPECT_EQ(client::reply_line({'E', "e", "{}\n"}),
              R"({"kind":"event","request_id":"e","body":{}})");
    // A body that does not parse is carried as a JSON string, so the line itself stays readable as
    // JSON.
    EXPECT_EQ(client::reply_line({'R', "x", "oops\n"}),
              R"({"kind":"response","request_id":"x","body":"oops"})");
}

// A final newline adds no empty last element, and empty text gives no lines, which is what the
// case without output expects.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DmClientProgram, SendsArgumentsAndStandardInputAndPrintsReplies) {
    dm_test_server server;
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());
    const auto& dir = server.folder();

    struct program_case {
        std::vector<std::string> args;
        std::string input;  // standard input, when not empty
        int exit_code;
        std::vector<std::string> expected;  // the lines, with request ids of our choosing
    };
    // An error response still counts as an answer, so the first case exits with 0; only the
    // unreadable argument gives 2. In the second case the request names no session, and the "S" in
    // its event comes from the -s option. The blank input line produces no output.
    const program_case cases[] = {
        {{"-P", port,
          R"({"request_type":"sync_echo","request_id":"a","request_param":{"message":"hi"}})",
          R"({"request_type":"Get_Data","request_id":"b"})"},
         "",
         0,
         {R"({"kind":"response","request_id":"a","body":{"response_param":{"message":"hi"}}})",
          R"({"kind":"response","request_id":"b","body":{"error_messages":[["DM_SYS_REQUEST_IS_INVALID","Get_Data"]]}})"}},
        {{"-P", port, "-r", "-s", "S", "-w", "300"},
         R"({"request_type":"async_echo","request_id":"c","request_param":{"message":"x"}})"
         "\n\n",
         0,
         {R"({"kind":"response","request_id":"c","body":{}})",
          R"({"kind":"event","request_id":"c","body":{"data_manager_server_id":"dm_test_server","event_type_id":"echoed","request_id":"c","request_type":"async_echo","response_param":{"message":"x"},"session_id":"S"}})"}},
        {{"-P", port, "not json"}, "", 2, {}},
    };
    for (const auto& c : cases) {
        platform::dm_process::options opts;
        opts.stdout_path = dir.file("client.out");
        opts.stderr_path = dir.file("client.err");
        if (!c.input.empty()) opts.stdin_path = dir.write("client.in", c.input);
        platform::dm_process program;
        int error = 0;
        ASSERT_TRUE(program.start(client_binary, c.args, opts, error));
        // The output is read only after the program has ended, when it is complete. A program
        // still running after 60 seconds fails this comparison instead of hanging the test.
        EXPECT_EQ(program.wait_for(60s), c.exit_code);
        std::ifstream out(opts.stdout_path);
        std::stringstream text;
        text << out.rdbuf();
        // Requests run on threads of their own, so replies to different requests may come in
        // any order; a response still precedes its own event.
        auto lines = lines_of(text.str());
        auto expected = c.expected;
        // The case with standard input sends a single request, so its lines stay unsorted and the
        // response must really come before the event.
        if (c.input.empty()) {
            std::sort(lines.begin(), lines.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(lines, expected);
    }
    // shutdown_server has no response: the client ends when the server goes.
    platform::dm_process program;
    int error = 0;
    // This has to come last, because the cases above share the server that it stops.
    ASSERT_TRUE(program.start(client_binary, {"-P", port, R"({"request_type":"shutdown_server"})"},
                              {}, error));
    EXPECT_EQ(program.wait_for(60s), 0);
    EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace qel::dm::test
