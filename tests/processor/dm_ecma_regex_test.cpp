// The regex filter's grammar, with the standard library's std::regex (ECMAScript, default flags,
// C locale) as the oracle: every pattern here must be accepted or refused as std::regex does it,
// and an accepted one must give std::regex's whole-text match on every text. Texts stay short, so
// std::regex's recursive matcher is safe on them. Beyond the oracle: the bounds (length, nesting)
// that refuse absurd patterns without a crash, Boost's message form of a refusal, and dm_regex
// matching through the translation.
#include "qel/dm/processor/filter/dm_ecma_regex.h"

#include <gtest/gtest.h>

#include <locale>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qel/dm/processor/filter/dm_filter_condition.h"

namespace {

using namespace qel::dm::processor::filter;
using namespace std::string_literals;

// Compiles with std::regex, or gives nullopt when it refuses the pattern. The locale has to be set
// before assign: the pattern is compiled with the locale in force at that moment, and an imbue
// afterwards would leave a regex that matches nothing. Without it the global locale would decide
// what the classes hold.
std::optional<std::regex> oracle(const std::string& pattern) {
    std::regex r;
    r.imbue(std::locale::classic());
    try {
        r.assign(pattern);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
    return r;
}

// The same shape as oracle, so that the two results can be compared directly. Only
// boost::regex_error counts as a refusal; another exception leaves the function and fails the
// test.
std::optional<boost::regex> ours(const std::string& pattern) {
    try {
        return compile_ecma_regex(pattern);
    } catch (const boost::regex_error&) {
        return std::nullopt;
    }
}

// Makes patterns and texts readable in failure messages: printable ASCII stays, other bytes become
// \x and two hex digits, so the two bytes of a UTF-8 é are shown as \xc3\xa9. A backslash is not
// doubled, so the result is for reading and can't be turned back with certainty.
std::string shown(const std::string& s) {
    std::string out;
    for (const char c : s) {
        // char may be signed, and then 0xc3 would be negative: it would fall below 0x20, and the
        // shift would give a negative index into hex. As unsigned it yields 12 and 3, hence "c3".
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// Empty when the translation agrees with std::regex on the pattern and every text; else what
// differs.
std::string disagreement(const std::string& pattern, const std::vector<std::string>& texts) {
    // Both sides compile before a text is tried. A pattern refused by both counts as agreement
    // whatever reasons they give; reasons and codes are checked in the refusal tests further down.
    const std::optional<std::regex> expected = oracle(pattern);
    const std::optional<boost::regex> actual = ours(pattern);
    if (expected.has_value() != actual.has_value()) {
        return "/" + shown(pattern) + "/ std::regex " + (expected ? "accepts" : "refuses") +
               " it, the filter " + (actual ? "accepts" : "refuses") + " it";
    }
    // Both sides are in the same state at this point, so one test covers both being empty.
    if (!expected) return "";
    for (const std::string& text : texts) {
        const bool want = std::regex_match(text, *expected);
        // Starts as the wrong answer, so agreement can come only from a match that really ran.
        bool got = !want;
        // Boost can also throw while matching, for instance when a match grows too complex. That
        // is reported as a difference on this text instead of ending the whole run.
        try {
            got = boost::regex_match(text, *actual);
        } catch (const std::exception& e) {
            return "/" + shown(pattern) + "/ on \"" + shown(text) + "\": " + e.what();
        }
        if (got != want) {
            // The translation is asked for a second time just for the message. That can't fail on
            // the pattern, which has already compiled by now.
            return "/" + shown(pattern) + "/ on \"" + shown(text) + "\": std::regex " +
                   (want ? "matches" : "does not match") + ", the filter " +
                   (got ? "matches" : "does not") + " (written /" +
                   shown(translate_ecma_regex(pattern).pattern) + "/)";
        }
    }
    return "";
}

// Built once and shared by all patterns. Several texts are there for a certain pattern: "Q.E" and
// "qAz" are what \Q.\E and \q\A\z match when the escapes are read as plain letters, and "aa0" fits
// (a)(?:\1)0. Texts with a NUL need the s suffix, since a plain literal would end at the NUL.
const std::vector<std::string>& common_texts() {
    static const std::vector<std::string> texts = {
        "",
        "a",
        "b",
        "ab",
        "ba",
        "aa",
        "aaa",
        "abab",
        "aab",
        "abc",
        "A",
        "AbC",
        "0",
        "09",
        "_",
        "a_1",
        " ",
        "x y",
        "\n",
        "\r",
        "\t",
        "a\nb",
        "a\rb",
        "a\n",
        "-",
        "]",
        "}",
        "{",
        "\\",
        "*",
        "a.b",
        "p{L}",
        "qAz",
        "Q.E",
        "B",
        "\x01",
        "\x7f",
        "\xff",
        "\x80",
        "\xc3\xa9",
        "\xe3\x81\x82",
        "a\xc3\xa9",
        "\xc3\xa9\xc3\xa9",
        "\0"s,
        "a\0b"s,
        "\b",
        "AbCd",
        "ab\xe3\x81\x82",
        "aa0",
        "abcd",
        "abbcd",
    };
    return texts;
}

// what is a label printed with a failure. It has no part in the verdict, which comes from
// std::regex alone.
struct pattern_group {
    const char* what;
    std::vector<std::string> patterns;
};

// clang-format off
const std::vector<pattern_group>& pattern_groups() {
    // No expected result is written next to a pattern, so a new one can simply be added to a
    // fitting group. A group may mix accepted and refused patterns: among the back references,
    // (a)\1 has a group to refer to and (a)\2 has none. Patterns with a raw NUL need the s suffix,
    // as in the last group.
    static const std::vector<pattern_group> groups = {
        {"Perl forms std::regex refuses",
         {"(?i)a", "(?<=a)b", "(?<!a)b", "(?>a)", "(?<n>a)", "(?P<n>a)", "(?'n'a)", "(?#c)a",
          "(?s).", "(?m)^a", "(?|a)", "(?x)a", "(?", "a(?", R"(\p{L})", R"(\P{L})", R"(\x{41})",
          R"(\k<n>)", "a{,2}", "(?R)", "(?1)"}},
        {"Perl escapes std::regex reads as the letter itself",
         {R"(\A)", R"(\z)", R"(\Z)", R"(\Q.\E)", R"(\q\A\z)", R"(\p)", R"(\e)", R"(\G)", R"(\K)",
          R"(\a)", R"(\h)", R"(\R)", R"(\X)", R"(\C)", R"(\N)", R"(\l)", R"(\L)", R"(\U)",
          R"(\E)", R"(\-)", R"(\])", R"(\})", R"(\<a\>)", R"(\`\')", R"(\ )", R"(\_)"}},
        {"structure that std::regex refuses",
         {"(", ")", "a)", "(a", "((a)", "(a))", "[a", "[", "[^", "\\", "a\\", "*a", "+", "?",
          "a|*", "^*", "$+", "\\b*", "\\B+", "(?=a)*", "(?!a){2}", "{1}", "a{", "a{1", "a{x}",
          "a{1,x}", "a{1,2,3}", "a{2,1}", "a{ 1}", "a{}", "a|+", "(*)", "(|*)"}},
        {"escapes std::regex refuses",
         {"\\x4", "\\xg0", "\\x", "\\u004", "\\u", "\\u00g1", "\\c", "[\\", "[a\\"}},
        {"back references",
         {"\\1", "(a)\\2", "(a\\1)", "\\1(a)", "((a)\\1)", "(a)\\1", "(a|b)\\1", "(a)|b\\1",
          "(a)?\\1b", "(?:(a)|b)*\\1", "((a)b)\\2", "(a)\\10", "(a)\\1{2}", "(a*)\\1",
          "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\11",
          "(?=(a))\\1", "(?!(b))\\1", "(?=(a))a\\1?", "(a)(?:\\1)0", "(a)\\1\\1",
          "\\0", "\\00", "\\01", "a\\0b", "[\\1]", "(a)[\\1]"}},
        {"quantifiers one after another",
         {"a**", "a+*", "a?+", "a*?", "a+?", "a??", "a*??", "a{2}{3}", "a{2}{0,3}", "a{0}",
          "a{1,}", "a{1,3}?", "a{0,0}", "(ab)*+", "(?:a|b){2,3}", "(a{2})*", "a{2}?b",
          "a***?", "a++b", "a*+", "x*y*z*", "(a*)*", "(a*)+b", "(|a)*", "()*", "(?:)+",
          "a{0,}?b", "a{01}", "a{100001}", "a{99999999999}"}},
        {"brackets",
         {"[^]", "[^]*", "[]", "[]*", "[]a]", "[^]a]", "[a]", "[^a]", "[ab]+", "[a-z]+",
          "[^a-z]+", "[z-a]", "[a-a]", "[-a]", "[a-]", "[-]", "[^-]", "[a-c-e]", "[--/]",
          "[a--]", "[---]", "[----]", "[\\w-]", "[\\d-z]", "[a-\\d]", "[\\d]", "[\\D]",
          "[^\\d]", "[^\\D]", "[\\s\\S]", "[\\w\\W]", "[\\b]", "[\\B]", "[\\n]", "[\\0]", "[\\cA]",
          "[\\u0041-\\u0043]", "[\\x41-\\x43]", "[\\]]", "[\\-]", "[\\^]", "[]-a]", "[[]", "[[a]",
          "[a[]", "[]]", "[\\]", "[a-\\xff]", "[\\x80-\\xff]", "[\\x00-\\x7f]", "[^\\x00-\\x7f]+",
          "[\\x7f-\\x80]", "[\xc3\xa9]", "[\xc3\xa9]+", "[^\xc3\xa9]", "[\\xc3-\\xc4]+",
          "[a-\\u0063]", "[.]", "[*+?{}()|^$]+", "[\\.]", "[^^]", "[\\q]"}},
        {"bracket classes and elements",
         {"[[:alpha:]]+", "[[:ALPHA:]]", "[[:Alpha:]]", "[[:digit:][:upper:]]", "[[:space:]]",
          "[[:punct:]]", "[[:w:]]", "[[:d:]]", "[[:s:]]", "[[:W:]]", "[[:alnum:]]", "[[:blank:]]",
          "[[:cntrl:]]", "[[:graph:]]", "[[:lower:]]", "[[:print:]]", "[[:upper:]]",
          "[[:xdigit:]]", "[^[:alpha:]]", "[[:foo:]]", "[[:alpha:]", "[[:alpha]]", "[[:alpha:]-z]",
          "[[=a=]]", "[[=A=]]", "[[=b=]b]", "[[=hyphen=]]", "[[=xx=]]", "[[.hyphen.]]", "[[.a.]-c]",
          "[a-[.c.]]", "[[.NUL.]]", "[[.space.]]", "[[.0.]]", "[[.foo.]]", "[[.a]", "[[=a]",
          "[[:a:b:]]", "[[.left-square-bracket.]]", "[[.backslash.]]", "[[:]", "[[.]", "[[=]"}},
        {"dot, anchors and line terminators",
         {".", ".*", "..", "a.b", ".+", "^a$", "^", "$", "a^", "$a", "a$|b", "^a|b$", "^^a$$",
          "a\n^b", "a$\nb", "a\\nb", "a\\rb", "a[\\n]b", "\n", "a\nb", ".\\n.", "(.|\\n)*", "[^]+",
          "[^\\n]*", "\\f\\n\\r\\t\\v"}},
        {"word boundaries",
         {"\\bab\\b", "\\Ba\\B", "a\\b", "\\b", "\\B", "\\b\\b", "\\B\\B", "a\\bb", "a\\Bb",
          "\\b.*\\b", ".\\b.", "\\b_\\b", "\\b0", "\\B\xc3\xa9"}},
        {"classes",
         {"\\d+", "\\D", "\\w+", "\\W", "\\s", "\\S", "\\d\\D", "\\w*\\W\\w*", "\\s*x\\s*y",
          "\\S+"}},
        {"\\x, \\u, \\c and other escapes",
         {"\\u0041", "\\u0061+", "\\u00e9", "\\u00c3\\u00a9", "\\u3042", "\\u0100", "\\uffff",
          "\\x41\\x2a", "\\x2a+", "\\xe3\\x81\\x82", "\\x00", "\\cA", "\\cj", "\\c1", "\\c\\",
          "\\c*", "\\c.", "\\ca+", "\\b\\cb", "\\0+", "\\u0030\\u0039", "\\x5c", "\\x5C\\x5b"}},
        {"lookaheads",
         {"(?=a)a", "(?!a).", "a(?=b)", "a(?=b)b", "(?=)", "(?!)", "(?=)a", "(?:)", "()",
          "(?=a|)a", "(?!b|c).*", "(?=.*b).*", "(?=a)(?=a)a", "(?=(?=a))a", "(?!(?!a))a",
          "(a)(?=\\1)a", "(?=(a+))a*b\\1", "((?=a))a"}},
        {"alternatives and groups",
         {"a|ab", "ab|a", "a|ab|abc", "(a|ab)(c|bcd)(d*)", "|", "a|", "|a", "a||b", "(|)",
          "(a|)", "(?:a|b)*c", "(a|b)*", "((a)|b)+", "(((a)))", "(?:(?:(?:a)))", ""}},
        {"UTF-8 in patterns",
         {"\xc3\xa9", "\xc3\xa9+", "(\xc3\xa9)+", "a\xc3\xa9", ".\xc3\xa9", "\xe3\x81\x82",
          "\xe3\x81\x82|a", "..", "...", "\xc3.", "[\xc3][\xa9]", "\xff", "\xc3"}},
        {"NUL in patterns",
         {"\0"s, "a\0b"s, "\0*"s, "[\0]"s, "[^\0]"s, "\\\0"s, "(\0)\\1"s}},
    };
    return groups;
}
// clang-format on

TEST(dm_ecma_regex, accepts_refuses_and_matches_as_std_regex_does) {
    // EXPECT keeps the loops going, so one run lists every pattern that differs, each with the
    // label of its group.
    for (const pattern_group& group : pattern_groups()) {
        for (const std::string& pattern : group.patterns) {
            EXPECT_EQ(disagreement(pattern, common_texts()), "") << group.what;
        }
    }
}

// One text for each byte value, NUL included: the count-and-character constructor doesn't stop at
// a zero byte as a C string would.
std::vector<std::string> every_byte() {
    std::vector<std::string> texts;
    for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
    return texts;
}

// With all 256 one-byte texts, a one-character pattern is compared over its whole set, including
// the bytes from 0x80 up, where a signed char or a locale could shift the result. The patterns are
// C strings here, so NUL has to be written as an escape, as in [\0-\x1f]; a raw one would cut the
// pattern short.
TEST(dm_ecma_regex, classes_hold_the_bytes_std_regex_gives_them) {
    for (const char* pattern : {".",
                                "[^]",
                                "[]",
                                "\\d",
                                "\\D",
                                "\\w",
                                "\\W",
                                "\\s",
                                "\\S",
                                "[\\d]",
                                "[^\\W]",
                                "[[:alnum:]]",
                                "[[:alpha:]]",
                                "[[:blank:]]",
                                "[[:cntrl:]]",
                                "[[:digit:]]",
                                "[[:graph:]]",
                                "[[:lower:]]",
                                "[[:print:]]",
                                "[[:punct:]]",
                                "[[:space:]]",
                                "[[:upper:]]",
                                "[[:xdigit:]]",
                                "[^[:punct:]]",
                                "[[=a=]]",
                                "[[=Z=]]",
                                "[[=hyphen=]]",
                                "[[=NUL=]]",
                                "[\\x80-\\xff]",
                                "[^\\x00-\\x7f]",
                                "[\\x00-\\x7f]",
                                "[!-~]",
                                "[\\x01-\\x7f]",
                                "[\\x80-\\x80]",
                                "[\\xfe-\\xff]",
                                "[\\x90-\\xa0\\x05]",
                                "\\u00ff",
                                "\\x80",
                                "\\u0180",
                                "[\\0-\\x1f]",
                                "[^\\n\\r]",
                                "[\\b\\t-\\r]"}) {
        EXPECT_EQ(disagreement(pattern, every_byte()), "");
    }
}

// Whether a boundary lies at a position depends on the character before and the one after it.
// Texts of length 0, 1 and 2 therefore cover each kind of neighbour, the start and the end of the
// text included: 1 + 12 + 144 = 157 texts.
TEST(dm_ecma_regex, word_boundaries_fall_where_std_regex_puts_them) {
    // The explicit length keeps the NUL at the end, which the constructor without a length would
    // drop. It has to be changed together with the literal.
    const std::string alphabet("aZ0_ -\n\xc3\xa9\x80\xff\0", 12);
    std::vector<std::string> texts = {""};
    for (const char x : alphabet) {
        texts.emplace_back(1, x);
        // The braces make a string of the two characters x and y. With parentheses, x would be
        // taken as a count.
        for (const char y : alphabet) texts.push_back(std::string{x, y});
    }
    for (const char* pattern : {"\\b", "\\B", "\\b.", "\\B.", ".\\b", ".\\B", ".\\b.", ".\\B.",
                                "\\b.\\b", "\\B.\\B", "\\b..\\b", "\\B..\\B", "(?:.\\b)*"}) {
        EXPECT_EQ(disagreement(pattern, texts), "");
    }
}

// Random patterns of pieces that meet in every order, on texts over a small alphabet. ^, $, \b
// and \B inside a lookahead are left out: there the library takes the lookahead's start for the
// start of the text, where the filter keeps ECMAScript's meaning (see the next test).
TEST(dm_ecma_regex, random_patterns_agree_with_std_regex) {
    // Many pieces are not patterns on their own, so a good part of the random strings is malformed
    // and tests that both sides refuse alike. Ready-made pieces such as (?: and {1,2} make valid
    // patterns more frequent. Pieces also join into new tokens: a lone backslash followed by 1
    // becomes a back reference.
    static const char* const pieces[] = {
        "a",   "b",   ".",  "*",     "+",        "?",    "|",     "(",       ")",     "(?:",
        "(?=", "(?!", "[",  "]",     "^",        "$",    "-",     "\\",      "{",     "}",
        "1",   "2",   ",",  "\\b",   "\\B",      "\\1",  "\\2",   "\\d",     "\\w",   "\\s",
        "\\D", "[^",  "*?", "{1,2}", "{2}",      "{0,}", "\\x61", "\\u0062", "\\cb",  "[:alpha:]",
        "\n",  "A",   "_",  "0",     "\xc3\xa9", "\\0",  "\\n",   "[=a=]",   "[.a.]", "\\W"};
    // The last text is written as two literals because b is a hex digit: in one literal it would
    // be read as part of the escape \xa9.
    const std::vector<std::string> texts = {"",
                                            "a",
                                            "b",
                                            "ab",
                                            "ba",
                                            "aa",
                                            "bb",
                                            "aab",
                                            "abb",
                                            "aba",
                                            "bab",
                                            "abab",
                                            "aaa",
                                            "A",
                                            "_",
                                            "0",
                                            "\n",
                                            "a\n",
                                            "-",
                                            "a b",
                                            "]",
                                            "{1}",
                                            "\0"s,
                                            "\xc3\xa9",
                                            "a\xc3\xa9"
                                            "b"};
    // The seed is fixed and the numbers are reduced with % instead of a library distribution,
    // whose results may differ between implementations. So each run tries the same patterns and a
    // failure can be repeated. Adding or moving a piece changes the patterns that follow from the
    // seed.
    std::mt19937 rng(20240611);
    std::vector<std::string> failures;
    // Stops after ten differences, which keeps the report readable when a fault hits many
    // patterns. Patterns skipped below still count towards the 30000.
    for (int i = 0; i < 30000 && failures.size() < 10; ++i) {
        std::string pattern;
        // One to eight pieces.
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < count; ++k) pattern += pieces[rng() % std::size(pieces)];
        // npos is the largest size_t, so min gives the position of the first lookahead of either
        // kind, and npos if there is none.
        const size_t ahead = std::min(pattern.find("(?="), pattern.find("(?!"));
        // Looks from the first lookahead to the end of the pattern instead of finding where the
        // lookahead closes. This drops a few harmless patterns as well, such as (?=a)a$, but one
        // with an anchor before the lookahead, such as ^(?=a)a, is still tried.
        if (ahead != std::string::npos && pattern.find_first_of("^$", ahead) != std::string::npos) {
            continue;
        }
        if (ahead != std::string::npos && (pattern.find("\\b", ahead) != std::string::npos ||
                                           pattern.find("\\B", ahead) != std::string::npos)) {
            continue;
        }
        const std::string d = disagreement(pattern, texts);
        if (!d.empty()) failures.push_back(d);
    }
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

// The expected results are written by hand because std::regex can't serve as the oracle here. In
// a(?=^b)b on "ab" the ^ is tested at position 1, which is not the start of the text. Between a
// and b there is no word boundary, so the second fails too. In a(?!\b) the end of "a" is a
// boundary, so the negative lookahead fails.
TEST(dm_ecma_regex, anchors_and_boundaries_in_a_lookahead_keep_their_ecmascript_meaning) {
    // std::regex (libstdc++) would answer true for each: it starts a lookahead as a new text.
    for (const auto& [pattern, text] : std::vector<std::pair<std::string, std::string>>{
             {"a(?=^b)b", "ab"}, {"a(?=\\bb)b", "ab"}, {"a(?!\\b)", "a"}}) {
        EXPECT_FALSE(boost::regex_match(text, compile_ecma_regex(pattern))) << pattern;
    }
    // The opposite case: after a comes a space, so the boundary is there, the lookahead holds, and
    // the two dots take the space and b. Without it, a filter that failed every \b in a lookahead
    // could pass two of the cases above.
    EXPECT_TRUE(boost::regex_match("a b", compile_ecma_regex("a(?=\\b )..")));
}

// ---- bounds and refusals ------------------------------------------------------------------------

boost::regex_error refusal_of(const std::string& pattern) {
    // Gives back the error so that its code and message can be checked. An accepted pattern fails
    // the test, and error_unknown lets the caller's checks run on. The message shows just the
    // first 40 characters, since patterns here can be 100,000 long.
    try {
        compile_ecma_regex(pattern);
    } catch (const boost::regex_error& e) {
        return e;
    }
    ADD_FAILURE() << "accepted /" << shown(pattern.substr(0, 40)) << "/";
    return boost::regex_error(boost::regex_constants::error_unknown);
}

// A parser that recursed once per level without a bound could run out of stack on these. The codes
// tell which rule stopped it: open groups and stacked quantifiers run into the nesting bound, the
// first ) is already unmatched, and after the first [ the others are mere elements of a bracket
// that never closes. Only the last case is about length.
TEST(dm_ecma_regex, absurd_nesting_is_refused_without_a_crash) {
    struct nesting_case {
        const char* what;
        std::string pattern;
        boost::regex_constants::error_type code;
    };
    // An a with 99,999 stars. Each quantifier that follows another counts as one more level,
    // although the pattern has no parenthesis.
    const std::string a_star = "a" + std::string(99999, '*');
    const std::vector<nesting_case> cases = {
        {"100,000 (", std::string(100000, '('), boost::regex_constants::error_complexity},
        {"(?: deep",
         [] {
             // The count constructor of std::string repeats a single character, so a loop is
             // needed for a piece of three: 30,000 times (?: gives 90,000 characters, none of the
             // groups closed.
             std::string p;
             for (int i = 0; i < 30000; ++i) p += "(?:";
             return p;
         }(),
         boost::regex_constants::error_complexity},
        {"(?= deep",
         [] {
             std::string p;
             for (int i = 0; i < 30000; ++i) p += "(?=";
             return p;
         }(),
         boost::regex_constants::error_complexity},
        {"closed groups", std::string(50000, '(') + "a" + std::string(49999, ')'),
         boost::regex_constants::error_complexity},
        {"stacked quantifiers", a_star, boost::regex_constants::error_complexity},
        {"100,000 )", std::string(100000, ')'), boost::regex_constants::error_paren},
        {"100,000 [", std::string(100000, '['), boost::regex_constants::error_brack},
        {"longer than the bound", std::string(dm_ecma_regex_max_length + 1, 'a'),
         boost::regex_constants::error_size},
    };
    for (const nesting_case& c : cases) {
        const boost::regex_error e = refusal_of(c.pattern);
        EXPECT_EQ(e.code(), c.code) << c.what;
        // The marker must be there for huge patterns as well. The full wording is compared in the
        // message test further down, on short ones.
        EXPECT_NE(std::string(e.what()).find(">>>HERE>>>"), std::string::npos) << c.what;
    }
}

// Both bounds are inclusive: a pattern exactly at the limit is accepted, and one more level is
// refused.
TEST(dm_ecma_regex, nesting_and_length_up_to_the_bounds_are_accepted) {
    const size_t depth = dm_ecma_regex_max_depth;
    const std::string deepest = std::string(depth, '(') + "a" + std::string(depth, ')');
    // Goes through disagreement, so the deepest accepted pattern is also matched and compared with
    // std::regex, not merely compiled.
    EXPECT_EQ(disagreement(deepest, {"a", "aa", ""}), "");
    EXPECT_EQ(refusal_of("(" + deepest + ")").code(), boost::regex_constants::error_complexity);
    // The groups alone reach the bound exactly: one (?: and depth - 1 plain ones. The + after the
    // * has to wrap what precedes it in a further group, which makes depth + 1 and must be
    // refused. A bound that counted just the parentheses in the source would let this through.
    const std::string stacked = "(?:" + std::string(depth - 1, '(') + "a" +
                                std::string(depth - 1, ')') + ")*+";  // (?:(?: ... )*)+
    EXPECT_EQ(refusal_of(stacked).code(), boost::regex_constants::error_complexity);
    // Stacked quantifiers are not refused as such: 200 stars still compile and mean the same as
    // one, while the 99,999 in the test above are too many.
    EXPECT_TRUE(boost::regex_match("aaa", compile_ecma_regex("a" + std::string(200, '*'))));

    // The text is as long as the pattern, so matching is tried at full length too. In the last
    // check 50,000 dots take as many characters, and .* takes whatever remains.
    const std::string longest(dm_ecma_regex_max_length, 'a');
    EXPECT_TRUE(boost::regex_match(longest, compile_ecma_regex(longest)));
    EXPECT_TRUE(boost::regex_match(longest, compile_ecma_regex(std::string(50000, '.') + ".*")));
}

// The message is the reason, two spaces, then the pattern with >>>HERE>>> at the place of the
// fault. When the pattern is too long to show whole, the word "fragment" is added and ten
// characters are kept on each side: 'abcdefghij' before and '(?i)012345' after. The marker stands
// where the cause is: for "(ab" that is the open parenthesis at the start, not the end where the
// lack of a ) is noticed.
TEST(dm_ecma_regex, a_refusal_has_boosts_message_form) {
    struct message_case {
        std::string pattern;
        boost::regex_constants::error_type code;
        std::string what;
    };
    const std::vector<message_case> cases = {
        {"a(?<n>b)", boost::regex_constants::error_paren,
         "Only (?: (?= and (?! may begin with (? in this grammar.  The error occurred while "
         "parsing the regular expression: 'a>>>HERE>>>(?<n>b)'."},
        {"0123456789abcdefghij(?i)0123456789abcdefghij", boost::regex_constants::error_paren,
         "Only (?: (?= and (?! may begin with (? in this grammar.  The error occurred while "
         "parsing the regular expression fragment: 'abcdefghij>>>HERE>>>(?i)012345'."},
        {"(a)\\2", boost::regex_constants::error_backref,
         "Back reference to a group that does not come before it.  The error occurred while "
         "parsing the regular expression: '(a)>>>HERE>>>\\2'."},
        {"[b-a]", boost::regex_constants::error_range,
         "Invalid range in a bracket expression.  The error occurred while parsing the regular "
         "expression: '[b->>>HERE>>>a]'."},
        {"(ab", boost::regex_constants::error_paren,
         "Unmatched ( in the pattern.  The error occurred while parsing the regular expression: "
         "'>>>HERE>>>(ab'."},
    };
    for (const message_case& c : cases) {
        const boost::regex_error e = refusal_of(c.pattern);
        EXPECT_EQ(e.code(), c.code) << c.pattern;
        EXPECT_EQ(std::string(e.what()), c.what);
    }
}

// ---- through the filter condition ---------------------------------------------------------------

TEST(dm_ecma_regex, dm_regex_matches_through_the_translation) {
    // A few cases with fixed answers, this time through dm_regex, to show that the condition uses
    // the translated pattern and not Boost's own reading. Matching works on bytes: in \xc3\xa9.
    // the dot takes a single byte, so two dots are needed for a second é.
    struct condition_case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    for (const condition_case& c : std::vector<condition_case>{
             {"a**", "aaa", true},
             {"[^]+", "a\nb", true},
             {".+", "a\nb", false},
             {".+", "a\rb", false},
             {"\\u0041\\u0042", "AB", true},
             {"\\Qa\\E", "QaE", true},
             {"a\n^b", "a\nb", false},
             {"\xc3\xa9.", "\xc3\xa9\xc3", true},
             {"\xc3\xa9..", "\xc3\xa9\xc3\xa9", true},
         }) {
        dm_regex condition(size_t{0}, c.pattern);
        // full_match takes a begin and an end pointer, and the pattern has to cover all that lies
        // between them.
        EXPECT_EQ(condition.full_match(c.text.data(), c.text.data() + c.text.size()), c.matches)
            << shown(c.pattern) << " on " << shown(c.text);
    }
    for (const char* refused : {"(?i)a", "\\p{L}", "(?<=a)b", "a{,2}"}) {
        // The constructor stands outside EXPECT_THROW: building a condition with a refused pattern
        // must succeed, and the error comes when pattern() is called.
        dm_regex condition(size_t{0}, std::string(refused));
        EXPECT_THROW(condition.pattern(), boost::regex_error) << refused;
        // Asked a second time, it must throw again. A failed first attempt must not leave behind
        // an empty or half-made regex that later calls would take for the compiled one.
        EXPECT_THROW(condition.pattern(), boost::regex_error) << refused << " again";
    }
}

}  // namespace
