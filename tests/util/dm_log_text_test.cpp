#include "qel/dm/util/dm_log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::dm::util {
namespace {

TEST(dm_log_text, control_characters_and_backslashes_are_escaped_and_the_rest_kept) {
    struct escape_case {
        std::string text;
        std::string logged;
    };
    const escape_case cases[] = {
        {"plain text = 1", "plain text = 1"},
        {"a\nb", R"(a\nb)"},
        {"a\rb", R"(a\rb)"},
        {"a\tb", R"(a\tb)"},
        {std::string("a\0b", 3), R"(a\x00b)"},
        {"\x01\x1f\x7f", R"(\x01\x1f\x7f)"},
        // A backslash is doubled, so that an escaped line break and the two characters \n differ.
        {R"(a\nb)", R"(a\\nb)"},
        {"C:\\data\\t.kcf", R"(C:\\data\\t.kcf)"},
        // UTF-8 and other bytes from 0x80 up pass unchanged.
        {"\xe6\x97\xa5\xe6\x9c\xac \xff", "\xe6\x97\xa5\xe6\x9c\xac \xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.logged) << c.logged;
}

TEST(dm_log_text, long_texts_are_cut_and_say_their_length) {
    EXPECT_EQ(log_text("abcdef", 4), "abcd...(6 bytes)");
    EXPECT_EQ(log_text("abcd", 4), "abcd");
    // The cut counts bytes of the text, before escaping.
    EXPECT_EQ(log_text("\n\n\n", 2), R"(\n\n...(3 bytes))");
    const std::string big(log_text_max_bytes + 1, 'x');
    EXPECT_EQ(log_text(big), std::string(log_text_max_bytes, 'x') + "...(4097 bytes)");
}

TEST(dm_log_text, json_texts_lose_their_final_line_feed_only) {
    EXPECT_EQ(log_json_text("{\"a\":\"x\\ny\"}\n"), R"({"a":"x\\ny"})");
    EXPECT_EQ(log_json_text("{}"), "{}");
    EXPECT_EQ(log_json_text("{}\n\n"), R"({}\n)");
    EXPECT_EQ(log_json_text(""), "");
}

}  // namespace
}  // namespace qel::dm::util
