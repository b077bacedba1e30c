// The dispatcher's scan for "request_type": a table of texts, and random edits of request texts,
// against the parser. Wherever the scan follows a text the parser accepts, both find the same type.
#include "qel/dm/server/dm_request_type_scan.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <exception>
#include <optional>
#include <random>
#include <string>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/server/dm_request_processor.h"

namespace {

using qel::dm::server::dm_request_outcome;
using qel::dm::server::scan_request_type;

// The type the parser finds, or nothing when it refuses the text.
std::optional<std::string> parsed_type(const std::string& text) {
    // Uses the processor's own envelope reader as the reference, so the scan is measured against
    // what a request really goes through.
    dm_request_outcome envelope;
    qel::dm::rpcf::dm_rpc_parameter param("");
    try {
        envelope.read_envelope(text, param);
    } catch (const std::exception&) {
        // A refusal of any kind counts as no answer. The tests compare types only when the parser
        // accepted the text.
        return std::nullopt;
    }
    return envelope.request_type;
}

// What the scan says: its type, or nothing when it does not follow the text.
std::optional<std::string> scanned_type(const std::string& text) {
    // The starting value shows up in the comparison if the scan reports success without setting
    // the type.
    std::string type = "untouched";
    if (!scan_request_type(text, type)) return std::nullopt;
    return type;
}

// The scan may give up on a text, which leaves it to the parser, but when it does answer, the
// answer must agree with the parser's.
TEST(dm_request_type_scan, finds_the_type_the_parser_finds_or_leaves_the_text_to_it) {
    const std::string rest = R"(,"request_id":"r","session_id":"s","request_param":{})";
    struct scan_case {
        const char* what;
        std::string text;
        std::optional<std::string> type;  // nothing: not followed
    };
    // An empty type means that the scan followed the text and found no usable type; nullopt means
    // that it gave up. Escapes make it give up only in a key or in the type itself, while a
    // comment outside a string does so wherever it stands in these cases.
    const scan_case cases[] = {
        {"plain", R"({"request_type":"get_data")" + rest + "}", "get_data"},
        {"blanks", " {\n\t\"request_type\" : \"sync_echo\"" + rest + " }\r\n", "sync_echo"},
        {"a type inside request_param is not the request's",
         R"({"request_param":{"request_type":"get_data","v":[1,{"a":"}],"}]},)"
         R"("request_type":"sort_data_by","request_id":"r","session_id":"s"})",
         "sort_data_by"},
        {"the last member wins, as in the parser",
         R"({"request_type":"get_data")" + rest + R"(,"request_type":"sync_echo"})", "sync_echo"},
        {"escapes in other values do not matter",
         R"({"request_type":"get_data","request_id":"r\"}","session_id":"s","request_param":{"m":"\\"}})",
         "get_data"},
        {"no type member", R"({"request_id":"r","session_id":"s","request_param":{}})", ""},
        {"a type that is not a text", R"({"request_type":5)" + rest + "}", ""},
        {"an escape in the type", R"({"request_type":"get\u005fdata")" + rest + "}", std::nullopt},
        {"an escape in a key", R"({"request\u005ftype":"get_data")" + rest + "}", std::nullopt},
        {"a comment", R"({"request_type" /* x */ :"get_data")" + rest + "}", std::nullopt},
        {"a comment in a value",
         R"({"request_param":{} // x)"
         "\n"
         R"(,"request_type":"a"})",
         std::nullopt},
        {"not an object", R"(["request_type","get_data"])", std::nullopt},
        {"cut short", R"({"request_type":"get_data","request_param":{"a":)", std::nullopt},
        {"an unterminated text", R"({"request_type":"get_da)", std::nullopt},
        {"a lone backslash at the end", "{\"request_type\":\"a\\", std::nullopt},
        {"empty", "", std::nullopt},
        {"an empty object", "{}", ""},
    };
    for (const scan_case& c : cases) {
        EXPECT_EQ(scanned_type(c.text), c.type) << c.what;
        const std::optional<std::string> parsed = parsed_type(c.text);
        // Some followed texts, such as "{}", are refused by the parser. For those only the scan's
        // own answer is checked.
        if (c.type && parsed) EXPECT_EQ(*parsed, *c.type) << c.what;
    }
}

TEST(dm_request_type_scan, random_edits_of_requests_never_disagree_with_the_parser) {
    // The setting belongs to the whole process, so it is switched on again after the loop.
    boost::log::core::get()->set_logging_enabled(false);
    // The second seed hides another request_type inside request_param and the third repeats the
    // member, so edits start near the cases where a scan could pick the wrong one.
    const std::string seeds[] = {
        R"({"request_type":"sync_echo","request_id":"a","session_id":"s","request_param":{"message":"x"}})",
        R"({"session_id":"s","request_param":{"request_type":"get_data","x":[1,{"a":"}"}]},"request_type":"sort_data_by","request_id":"a"})",
        R"({"request_type":"get_data","request_id":"a","session_id":"s","request_param":{},"request_type":"sync_echo"})",
    };
    // Holds JSON punctuation, the characters of comments and escapes, blanks, and letters that
    // occur in the key, so edits tend to change the structure.
    const std::string alphabet = "{}[]\",:\\/*\n 0a_etrquyp";
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(20270103);
    size_t followed = 0, compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[random() % 3];
        // Makes one to four edits, as random() % 4 is 0 to 3.
        for (int edit = 0, edits = 1 + static_cast<int>(random() % 4); edit < edits; ++edit) {
            // The position may equal the length, which lets an insertion append. Erasing and
            // overwriting need an existing character, so they do nothing there.
            const size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
                case 0:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = alphabet[random() % alphabet.size()];
                    break;
            }
        }
        const std::optional<std::string> scanned = scanned_type(text);
        // Giving up is allowed for any text, so it is not counted as a disagreement.
        if (!scanned) continue;
        ++followed;
        const std::optional<std::string> parsed = parsed_type(text);
        // The scan does not validate everything the parser does, so it may follow a text that the
        // parser refuses.
        if (!parsed) continue;
        ++compared;
        ASSERT_EQ(*scanned, *parsed) << text;
    }
    boost::log::core::get()->set_logging_enabled(true);
    // Without this the test could pass by comparing almost nothing, for instance if the scan gave
    // up on nearly every edited text.
    EXPECT_GT(compared, 1000u);
    // Strictly greater, so at least one followed text must have been refused by the parser.
    EXPECT_GT(followed, compared);
}

}  // namespace
