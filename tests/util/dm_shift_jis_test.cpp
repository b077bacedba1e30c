/*
 * Converts text between UTF-8 and Shift-JIS (code page 932) through two small string-returning
 * helpers and compares the results with literal byte tables. Well-formed texts share one table
 * that is run in both directions. Broken input has one table per direction, because the substitute
 * differs: '?' towards Shift-JIS, U+FFFD towards UTF-8. The last two tests cover very long texts
 * and a call whose output string is also its input.
 */
#include "qel/dm/util/dm_shift_jis.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::dm::util {
namespace {

std::string to_sjis(const std::string& text) {
    // The old content must be replaced, not appended to: empty input has to give "" and not
    // "stale".
    std::string out = "stale";
    utf8_to_shift_jis(text, out);
    return out;
}

std::string to_utf8(const std::string& bytes) {
    std::string out = "stale";
    shift_jis_to_utf8(bytes.data(), bytes.size(), out);
    return out;
}

TEST(DmShiftJis, KnownConversions) {
    struct code_page_case {
        const char* utf8;
        const char* sjis;
    };
    const code_page_case cases[] = {
        {"", ""},
        {"plain ascii 123 \\ ~", "plain ascii 123 \\ ~"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96\x7B"},  // 日本
        {"a\xE3\x81\x82z", "a\x82\xA0z"},                  // あ
        {"\xEF\xBD\xB1", "\xB1"},                          // half-width ア
        {"\xE2\x91\xA0", "\x87\x40"},                      // ① (an NEC row)
        {"\xE8\xA1\xA8", "\x95\x5C"},                      // 表: trail byte is '\'
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_sjis(c.utf8), c.sjis) << c.utf8;
        EXPECT_EQ(to_utf8(c.sjis), c.utf8) << c.utf8;
    }
}

TEST(DmShiftJis, UnrepresentableAndInvalidInput) {
    struct bad_case {
        std::string input;
        std::string expected;
    };
    // A sequence cut off at the end yields one '?' in total, while stray continuation bytes yield
    // one '?' each.
    const bad_case to_sjis_cases[] = {
        {"a\xF0\x9F\x98\x80z", "a?z"},           // an emoji has no code page 932 form
        {"\xC3\xA9", "?"},                       // é neither
        {"a\xFFz", "a?z"},                       // not UTF-8
        {"\xE6\x97", "?"},                       // cut off at the end
        {"\x80\x80\xE6\x97\xA5", "??\x93\xFA"},  // stray continuation bytes
    };
    for (const auto& c : to_sjis_cases) EXPECT_EQ(to_sjis(c.input), c.expected);

    const std::string replacement = "\xEF\xBF\xBD";
    // The third input needs an explicit length because a plain literal would end at its zero byte.
    // Only 0x81 is replaced there; the zero byte survives as a character.
    const bad_case to_utf8_cases[] = {
        {"a\x93", "a" + replacement},  // lead byte without trail
        {"\x93\xFA\x81", "\xE6\x97\xA5" + replacement},
        {std::string("\x81\x00", 2), replacement + std::string(1, '\0')},
    };
    for (const auto& c : to_utf8_cases) EXPECT_EQ(to_utf8(c.input), c.expected);
}

TEST(DmShiftJis, LongTextsAreNotTruncated) {
    std::string utf8;
    std::string sjis;
    for (int i = 0; i < 40000; ++i) {  // 240 000 UTF-8 bytes, 160 000 code page 932 bytes
        utf8 += "\xE6\x97\xA5\xE6\x9C\xAC";
        sjis += "\x93\xFA\x96\x7B";
        // The extra single byte shifts the following characters, so two-byte characters do not
        // stay on even offsets throughout.
        if (i % 1000 == 0) {
            utf8 += "x";
            sjis += "x";
        }
    }
    EXPECT_EQ(to_sjis(utf8), sjis);
    EXPECT_EQ(to_utf8(sjis), utf8);
}

TEST(DmShiftJis, OutputMayAliasInput) {
    std::string text = "\x93\xFA\x96\x7B";
    // All input has to be read before the output string is overwritten, since both share one
    // buffer here.
    shift_jis_to_utf8(text.data(), text.size(), text);
    EXPECT_EQ(text, "\xE6\x97\xA5\xE6\x9C\xAC");
}

}  // namespace
}  // namespace qel::dm::util
