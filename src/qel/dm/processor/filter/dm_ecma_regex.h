// The grammar of the regex filter: patterns are read as the standard library's regular
// expressions read them with their default flags (std::regex, ECMAScript grammar, as GNU
// libstdc++ implements it) and are matched by Boost.Regex, whose match limits turn a runaway
// match into an error instead of a hang.
//
// translate_ecma_regex parses a pattern (iteratively: its nesting comes from clients) and writes
// an equivalent Boost.Regex pattern that only uses constructs whose meaning is the same in both.
// Texts are matched byte by byte (UTF-8 texts are sequences of bytes to both libraries):
//
//   .            any byte but \n and \r             [^]  any byte        []  no byte
//   ^ $          start and end of the text only (never at line breaks)
//   \d \w \s     ASCII digits, [0-9A-Za-z_], [\t\n\v\f\r ]; \D \W \S their complements
//   \b \B        word boundary by \w; [[:alpha:]] and the other classes of the C locale
//   \xHH         the byte HH; \uHHHH the byte of its low eight bits (the library reads it
//                into one char); \cX the character X itself; \0 the NUL byte; \f \n \r \t \v;
//                \ before any other character that is no class, boundary or back reference
//                stands for that character (\A is "A", \Q is "Q")
//   \1 \2 ...    back references (to a group closed before them, else refused); a reference to
//                a group that took no part in the match fails
//   (?: (?= (?!  the only (? groups; lookbehind, named groups, inline flags and other Perl forms
//                are refused. Quantifiers * + ? {n} {n,} {n,m}, each lazy with a following ?,
//                may follow one another (a** is (?:a*)*); ranges compare chars as signed.
//
// Where libstdc++ differs from ECMAScript itself (\cX, \u above FF) this follows libstdc++. One
// difference is kept on purpose: inside a lookahead ^ and \b see the whole text, as ECMAScript
// says, where libstdc++ treats the lookahead's start as the start of the text.
//
// A refused pattern raises boost::regex_error with Boost's message form ("<what>  The error
// occurred while parsing the regular expression: '<before>>>>HERE>>><after>'."), as a pattern
// Boost itself refuses does. Bounds: dm_ecma_regex_max_length bytes, a nesting of groups,
// lookaheads and repeated quantifiers of dm_ecma_regex_max_depth, repetition counts up to
// dm_ecma_regex_max_count.
#pragma once

#include <boost/regex.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::dm::processor::filter {

inline constexpr size_t dm_ecma_regex_max_length = 100000;
inline constexpr size_t dm_ecma_regex_max_depth = 256;
inline constexpr unsigned long dm_ecma_regex_max_count = 100000;

struct dm_ecma_translation {
    std::string pattern;  // Boost.Regex (Perl syntax) form
    bool has_back_references = false;
};

// The Boost.Regex form of an ECMAScript pattern; boost::regex_error for a refused pattern.
dm_ecma_translation translate_ecma_regex(std::string_view pattern);

// The compiled Boost.Regex form of an ECMAScript pattern; boost::regex_error for a refused one.
boost::regex compile_ecma_regex(std::string_view pattern);

}  // namespace qel::dm::processor::filter
