// The transcript runner itself: patterns, the parser's refusals, and that a real server's
// answers that differ from a transcript fail it at the right line.
#include <gtest/gtest.h>

#include <string>

#include "support/dm_test_server.h"
#include "support/dm_transcript.h"

namespace qel::dm::test {
namespace {

using namespace transcript;

// Checks the transcript tools from the inside out: first matching and substitution on plain JSON
// values, then the parser on text alone, then whole transcripts run against a server. The tests
// are mostly tables of cases, each giving an input and the outcome expected of it, down to the
// line number and wording of the error. A parsed transcript is handed to run_transcript(), which
// returns nothing when all steps hold and otherwise the failing line with a message. The helper
// here turns literals into values and reports a null result unless the text was "null", so a
// typing slip in a case is not taken for a real mismatch.
Json::Value json(const std::string& text) {
    Json::Value v = parse_json(text);
    EXPECT_FALSE(v.isNull() && text != "null") << text;
    return v;
}

TEST(DmTranscriptPattern, MatchesAsJsonWithPlaceholders) {
    // Lower-case hex digits with hyphens. The cases below refuse the same id in upper case, and
    // one written without hyphens.
    const std::string uuid = "0f6c0a9e-1111-4222-8333-444455556666";
    struct match_case {
        std::string pattern;
        std::string actual;
        bool matches;
    };
    // With tmp bound to /d, "$tmp/x" stands for "/d/x", while "$$tmp" is the literal text "$tmp".
    // In the last case the first pattern item skips [7,2], takes [7,1] and sets x to 7, and the
    // second item then has to find 7 again in [7,2].
    const match_case cases[] = {
        {R"({"a":1,"b":[true,"x"]})", R"({"b":[true,"x"],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},  // members not named are refused
        {R"({"a":1,"b":2})", R"({"a":1})", false},
        {R"({"a":1,"...":""})", R"({"a":1,"b":2})", true},
        {R"({"a":1,"...":""})", R"({"b":2})", false},
        {R"({"a":1})", R"({"a":1.0})", true},  // numbers by value
        {R"({"a":1})", R"({"a":"1"})", false},
        {R"({"a":1})", R"({"a":true})", false},
        {R"({"a":false})", R"({"a":0})", false},
        {R"({"a":null})", R"({"a":{}})", false},
        {R"([1,2])", R"([2,1])", false},
        {R"(["$any_order",1,2])", R"([2,1])", true},
        {R"(["$any_order",1,2])", R"([2,1,1])", false},
        {R"(["$any_order",1,1])", R"([1,2])", false},
        {R"({"a":"$_"})", R"({"a":[1,{"b":2}]})", true},
        {R"({"a":"$_"})", R"({})", false},  // "$_" still needs the member
        {R"({"a":"$_:uuid"})", R"({"a":")" + uuid + R"("})", true},
        {R"({"a":"$_:uuid"})", R"({"a":"0F6C0A9E-1111-4222-8333-444455556666"})", false},
        {R"({"a":"$_:uuid"})", R"({"a":"0f6c0a9e11114222833344445555666677"})", false},
        {R"({"a":"$_:int"})", R"({"a":3})", true},
        {R"({"a":"$_:int"})", R"({"a":3.5})", false},
        {R"({"a":"$_:string"})", R"({"a":3})", false},
        {R"({"a":"$tmp/x","b":"$$tmp"})", R"({"a":"/d/x","b":"$tmp"})", true},
        {R"({"a":"$tmp/x"})", R"({"a":"$tmp/x"})", false},
        {R"({"a":"$known"})", R"({"a":[1]})", true},
        {R"({"a":"$known"})", R"({"a":[1,2]})", false},
        {R"(["$x","$x"])", R"([1,1])", true},  // captured by the first, checked by the second
        {R"(["$x","$x"])", R"([1,2])", false},
        {R"(["$any_order",["$x",1],["$x",2]])", R"([[7,2],[7,1]])", true},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because a successful match adds its captures and a leftover x
        // would change the result of the next case.
        bindings values{{"tmp", "/d"}, {"known", json("[1]")}};
        std::string error;
        EXPECT_EQ(match_json(json(c.pattern), json(c.actual), values, error), c.matches)
            << c.pattern << " vs " << c.actual << ": " << error;
    }
}

// The id member matches in both attempts, but in the first one n differs. The capture of id must
// then be dropped, or a failed attempt would leave values behind for later steps.
TEST(DmTranscriptPattern, CapturesOnlyOnSuccess) {
    bindings values;
    std::string error;
    EXPECT_FALSE(
        match_json(json(R"({"id":"$id","n":2})"), json(R"({"id":"x","n":3})"), values, error));
    // The path in the message starts at the document root, so a nested member reads like
    // .response_param.message.
    EXPECT_EQ(error, "at .n: expected 2, got 3");
    EXPECT_TRUE(values.empty());
    // Uses the same bindings again, which works only because the failed attempt left them empty.
    ASSERT_TRUE(
        match_json(json(R"({"id":"$id","n":2})"), json(R"({"id":"x","n":2})"), values, error));
    EXPECT_EQ(values["id"], Json::Value("x"));
}

TEST(DmTranscriptPattern, RequestsTakeCapturedValues) {
    const bindings values{{"t", "abc"}, {"n", 5}, {"tmp", "/d"}};
    Json::Value out;
    std::string error;
    // A string that is just one placeholder takes the value with its type, so "$n" becomes the
    // number 5. Inside longer text the value is spliced in, so "$tmp/$t.kcf" becomes "/d/abc.kcf".
    ASSERT_TRUE(substitute(json(R"({"id":"$t","n":"$n","p":"$tmp/$t.kcf","l":["$n"],"d":"$$"})"),
                           values, out, error))
        << error;
    EXPECT_EQ(out, json(R"({"id":"abc","n":5,"p":"/d/abc.kcf","l":[5],"d":"$"})"));
    // Refused in turn: an unknown name alone, an unknown name inside text, the match-anything
    // placeholder, a placeholder with a kind, and a lone "$" at the end. A request needs definite
    // values, so what only makes sense in a pattern is an error here.
    for (const std::string bad : {R"({"a":"$missing"})", R"({"a":"x$missing"})", R"({"a":"$_"})",
                                  R"({"a":"$t:uuid"})", R"({"a":"5$"})"})
        EXPECT_FALSE(substitute(json(bad), values, out, error)) << bad;
}

TEST(DmTranscriptParser, RefusesMalformedTranscripts) {
    struct parse_case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const parse_case cases[] = {
        {"client a\nrequest a sync_echo {\"message\":\n  \"x\"}\nresponse {}\n", ""},
        {"client a\nrequest a sync_echo\n", "t.test: the last request needs"},
        {"client a\nrequest a sync_echo\nrequest a sync_echo\nresponse {}\n",
         "t.test:3: the request above needs"},
        {"client a\nresponse {}\n", "t.test:2: \"response\" must follow a request"},
        {"request b sync_echo\nresponse {}\n", "t.test:1: unknown client \"b\""},
        {"client a\nevent b {}\n", "t.test:2: unknown client \"b\""},
        {"client a\nfrobnicate\n", "t.test:2: unknown step \"frobnicate\""},
        {"client a\nrequest a sync_echo {\"message\":}\nresponse {}\n", "t.test:2: not valid JSON"},
        {"client a\nrequest a sync_echo {} {}\nresponse {}\n", "t.test:2: not valid JSON"},
        {"csv x.kcf\nn\n1\n", "t.test:1: block without its \"end\" line"},
        {"client a\nserver {}\n", "t.test:2: \"server\" must be the first step"},
        {"client a\ncheck $a = $b\n", "t.test:2: usage: check"},
        {"client a session\n", "t.test:1: usage: client"},
    };
    for (const auto& c : cases) {
        // The full name is needed: after the using directive, plain "transcript" could mean either
        // the namespace or the type inside it.
        qel::dm::test::transcript::transcript t;
        std::string error;
        const bool ok = parse_transcript("t.test", c.text, t, error);
        EXPECT_EQ(ok, c.error.empty()) << c.text << error;
        if (!c.error.empty()) {
            // Searching backwards from position 0 can only match at the start, so the error has to
            // begin with the expected text, line number included.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

// Each transcript differs from what the server does at one line, which must fail there.
TEST(DmTranscriptRunner, FailsAtTheLineThatDoesNotHold) {
    const std::string prefix = "client a register S\nclient b register S\n";  // lines 1, 2
    struct run_case {
        std::string steps;  // from line 3
        int failing_line;   // 0: the transcript holds
        std::string message;
    };
    const run_case cases[] = {
        {"request a async_echo {\"message\":\"m\"}\nresponse {}\n"
         "event a {\"event_type_id\":\"echoed\",\"response_param\":{\"message\":\"m\"}}\n"
         "event b {\"event_type_id\":\"echoed\",\"response_param\":{\"message\":\"m\"}}\n"
         "no event b\n",
         0, ""},
        {"request a sync_echo {\"message\":\"m\"}\nresponse "
         "{\"response_param\":{\"message\":\"n\"}}"
         "\n",
         4, "the response does not match: at .response_param.message"},
        {"request a sync_echo {\"message\":\"m\"}\nerror DM_X\n", 4,
         "the response has no \"error_messages\""},
        // b's event is not expected (found at the latest at the end, after a quiet wait).
        {"request a async_echo {\"message\":\"m\"}\nresponse {}\nevent a {\"...\":\"\"}\n", 5,
         "client \"b\" got an event the transcript does not expect"},
        {"request a async_echo {\"message\":\"m\"}\nresponse {}\nevent b {\"...\":\"\"}\n", 5,
         "client \"a\" got an event the transcript does not expect"},
        {"request a async_echo {\"message\":\"m\"}\nresponse {}\nno event b\n", 5,
         "client \"b\" got an event where an event was not expected"},
        {"request a unregister_at_session {\"session_id\":\"S\"}\nno response\n", 4,
         "client \"a\" got a response where a response was not expected"},
        {"request a async_echo {\"message\":\"m\"}\nresponse {}\n"
         "event a {\"event_type_id\":\"echoed\",\"response_param\":{\"message\":\"m\"},"
         "\"session_id\":\"other\"}\n",
         5, "the event at client \"a\" does not match: at .session_id"},
        {"request a sync_echo {\"message\":\"m\"}\nresponse {\"...\":\"\"}\nlog no such line\n", 5,
         "the server's log since request"},
        {"request a sync_echo {\"message\":\"m\"}\nresponse {\"...\":\"\"}\n"
         "request a sync_echo {\"message\":\"$nothing\"}\nresponse {}\n",
         5, "$nothing is not captured yet"},
    };
    for (const auto& c : cases) {
        qel::dm::test::transcript::transcript t;
        std::string error;
        // Each case has to parse, so that a failure below comes from running it and not from its
        // syntax.
        ASSERT_TRUE(parse_transcript("t.test", prefix + c.steps, t, error)) << error;
        const auto failed = run_transcript(t, DM_SOURCE_DIR);
        if (c.failing_line == 0) {
            // The message is read only when the check fails, and then a failure object exists, so
            // the dereference does not touch an empty optional.
            EXPECT_FALSE(failed.has_value()) << c.steps << failed->message;
            continue;
        }
        // Has to be an ASSERT, since the checks after it dereference the result.
        ASSERT_TRUE(failed.has_value()) << c.steps;
        EXPECT_EQ(failed->line, c.failing_line) << c.steps << failed->message;
        // Only part of the message is compared, as the full text may go on with the values that
        // were found.
        EXPECT_NE(failed->message.find(c.message), std::string::npos) << failed->message;
    }
}

// Server options reach the initialization document; the event header follows them; a closed
// client can connect again.
TEST(DmTranscriptRunner, ServerOptionsAndReconnection) {
    qel::dm::test::transcript::transcript t;
    std::string error;
    // "$server_id" is never captured here, yet the last response shows it as "other", the id set
    // in the server step. After the close, client a connects again without registering at S, which
    // is why its second async_echo must bring no event.
    ASSERT_TRUE(parse_transcript(
        "t.test",
        "server {\"server_id\":\"other\",\"log\":{\"level\":\"trace\"}}\n"
        "client a register S\n"
        "request a async_echo {\"message\":\"m\"}\nresponse {}\n"
        "event a {\"event_type_id\":\"echoed\",\"response_param\":{\"message\":\"m\"},"
        "\"data_manager_server_id\":\"other\"}\n"
        "log DO REQUEST:async_echo\n"
        "close a\nclient a\n"
        "request a async_echo {\"message\":\"$server_id\"}\n"
        "response {}\nno event a\n"
        "request a sync_echo {\"message\":\"$server_id\"}\n"
        "response {\"response_param\":{\"message\":\"other\"}}\n",
        t, error))
        << error;
    const auto failed = run_transcript(t, DM_SOURCE_DIR);
    EXPECT_FALSE(failed.has_value()) << failed->line << ": " << failed->message;
}

// An event that never comes fails after the bounded wait.
TEST(DmTranscriptRunner, MissingEventFails) {
    qel::dm::test::transcript::transcript t;
    std::string error;
    ASSERT_TRUE(parse_transcript("t.test",
                                 "client a register S\nrequest a sync_echo {\"message\":\"m\"}\n"
                                 "response {\"...\":\"\"}\nevent a {\"...\":\"\"}\n",
                                 t, error))
        << error;
    const auto failed = run_transcript(t, DM_SOURCE_DIR);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->line, 4);
    // The limit is part of the expected text, so changing the runner's wait means changing this
    // line too.
    EXPECT_NE(failed->message.find("got no event within 5 s"), std::string::npos)
        << failed->message;
}

}  // namespace
}  // namespace qel::dm::test
