// Reading an ECMAScript pattern the way libstdc++'s std::regex reads it (a scanner with three
// states, normal, bracket and brace, and a grammar over its tokens), and writing the Boost.Regex
// equivalent. The grammar is walked with an explicit stack of open groups.
#include "qel/dm/processor/filter/dm_ecma_regex.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <locale>
#include <optional>
#include <vector>

namespace qel::dm::processor::filter {

namespace {

namespace rc = boost::regex_constants;
using byte_set = std::bitset<256>;

// Raises the refusal of a pattern in Boost's form: the error text, then the pattern around the
// position (ten bytes either side, "fragment" when cut) with ">>>HERE>>>" at the position.
[[noreturn]] void refuse(std::string_view pattern, size_t position, rc::error_type code,
                         std::string what) {
    // Clamped so that the substr calls below cannot start past the end. For 30 bytes and position
    // 15, the message quotes bytes 5 to 14, the marker, then bytes 15 to 24, and calls it a
    // fragment.
    position = std::min(position, pattern.size());
    const size_t start = position > 10 ? position - 10 : 0;
    const size_t end = std::min(position + 10, pattern.size());
    what += start != 0 || end != pattern.size()
                ? "  The error occurred while parsing the regular expression fragment: '"
                : "  The error occurred while parsing the regular expression: '";
    if (start != end) {
        what.append(pattern.substr(start, position - start));
        what += ">>>HERE>>>";
        what.append(pattern.substr(position, end - position));
    }
    what += "'.";
    throw boost::regex_error(what, code, static_cast<std::ptrdiff_t>(position));
}

// ---- characters and their classes (the C locale's, byte by byte) ----------------------------

bool is_digit(unsigned c) {
    return c >= '0' && c <= '9';
}
bool is_upper(unsigned c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned c) {
    return c >= 'a' && c <= 'z';
}
bool is_alpha(unsigned c) {
    return is_upper(c) || is_lower(c);
}
bool is_alnum(unsigned c) {
    return is_alpha(c) || is_digit(c);
}
bool is_xdigit(unsigned c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_space(unsigned c) {
    return (c >= '\t' && c <= '\r') || c == ' ';
}
unsigned to_lower(unsigned c) {
    return is_upper(c) ? c - 'A' + 'a' : c;
}

unsigned hex_value(unsigned c) {
    return is_digit(c) ? c - '0' : to_lower(c) - 'a' + 10;
}

// The classes by their (lower-case) names, as the standard library's regex traits name them.
std::optional<byte_set> class_named(std::string_view name) {
    using member_t = bool (*)(unsigned);
    // The names are matched exactly, so a caller with a name from the pattern lowers it first. No
    // predicate accepts a byte from 0x80 up; such bytes therefore land in the complements, \D, \S
    // and \W.
    static const std::array<std::pair<std::string_view, member_t>, 15> members = {{
        {"d", is_digit},
        {"w", [](unsigned c) { return is_alnum(c) || c == '_'; }},
        {"s", is_space},
        {"alnum", is_alnum},
        {"alpha", is_alpha},
        {"blank", [](unsigned c) { return c == ' ' || c == '\t'; }},
        {"cntrl", [](unsigned c) { return c < 0x20 || c == 0x7f; }},
        {"digit", is_digit},
        {"graph", [](unsigned c) { return c > 0x20 && c < 0x7f; }},
        {"lower", is_lower},
        {"print", [](unsigned c) { return c >= 0x20 && c < 0x7f; }},
        {"punct", [](unsigned c) { return c > 0x20 && c < 0x7f && !is_alnum(c); }},
        {"space", is_space},
        {"upper", is_upper},
        {"xdigit", is_xdigit},
    }};
    // Built once, on the first call, with the language guarding concurrent first calls. Entry k
    // belongs to members[k], so the two tables share their order and later lookups cost no
    // predicate calls.
    static const std::array<byte_set, members.size()> sets = [] {
        std::array<byte_set, members.size()> all;
        for (size_t k = 0; k < members.size(); ++k) {
            for (unsigned c = 0; c < 256; ++c) all[k][c] = members[k].second(c);
        }
        return all;
    }();
    for (size_t k = 0; k < members.size(); ++k) {
        if (members[k].first == name) return sets[k];
    }
    return std::nullopt;
}

std::string lower_name(std::string_view name) {
    std::string s;
    for (const char c : name) s += static_cast<char>(to_lower(static_cast<unsigned char>(c)));
    return s;
}

// The character of a collating-element name ([.name.] and [=name=]): the POSIX names of the
// ASCII characters, position = code.
std::optional<unsigned char> collating_element(std::string_view name) {
    // The comparison is exact and keeps case, so A and a are two entries. Digits go by their
    // words: "five" is found at index 53, the code of '5', while "5" is not found. Bytes from 0x80
    // up have no name here.
    static const std::array<std::string_view, 128> names = {
        "NUL",
        "SOH",
        "STX",
        "ETX",
        "EOT",
        "ENQ",
        "ACK",
        "alert",
        "backspace",
        "tab",
        "newline",
        "vertical-tab",
        "form-feed",
        "carriage-return",
        "SO",
        "SI",
        "DLE",
        "DC1",
        "DC2",
        "DC3",
        "DC4",
        "NAK",
        "SYN",
        "ETB",
        "CAN",
        "EM",
        "SUB",
        "ESC",
        "IS4",
        "IS3",
        "IS2",
        "IS1",
        "space",
        "exclamation-mark",
        "quotation-mark",
        "number-sign",
        "dollar-sign",
        "percent-sign",
        "ampersand",
        "apostrophe",
        "left-parenthesis",
        "right-parenthesis",
        "asterisk",
        "plus-sign",
        "comma",
        "hyphen",
        "period",
        "slash",
        "zero",
        "one",
        "two",
        "three",
        "four",
        "five",
        "six",
        "seven",
        "eight",
        "nine",
        "colon",
        "semicolon",
        "less-than-sign",
        "equals-sign",
        "greater-than-sign",
        "question-mark",
        "commercial-at",
        "A",
        "B",
        "C",
        "D",
        "E",
        "F",
        "G",
        "H",
        "I",
        "J",
        "K",
        "L",
        "M",
        "N",
        "O",
        "P",
        "Q",
        "R",
        "S",
        "T",
        "U",
        "V",
        "W",
        "X",
        "Y",
        "Z",
        "left-square-bracket",
        "backslash",
        "right-square-bracket",
        "circumflex",
        "underscore",
        "grave-accent",
        "a",
        "b",
        "c",
        "d",
        "e",
        "f",
        "g",
        "h",
        "i",
        "j",
        "k",
        "l",
        "m",
        "n",
        "o",
        "p",
        "q",
        "r",
        "s",
        "t",
        "u",
        "v",
        "w",
        "x",
        "y",
        "z",
        "left-curly-bracket",
        "vertical-line",
        "right-curly-bracket",
        "tilde",
        "DEL",
    };
    for (size_t c = 0; c < names.size(); ++c) {
        if (names[c] == name) return static_cast<unsigned char>(c);
    }
    return std::nullopt;
}

// ---- tokens ---------------------------------------------------------------------------------

enum class tok {
    eof,
    ch,            // one character (literal, escape, \xHH, \uHHHH)
    backref,       // \1 ... (text: the digits)
    quoted_class,  // \d \D \s \S \w \W (ch: the letter)
    word_bound,    // \b, or \B when negative
    any,           // .
    star,
    plus,
    opt,
    alt,
    line_begin,
    line_end,
    group,        // (
    plain_group,  // (?:
    lookahead,    // (?= or, when negative, (?!
    close,        // )
    bracket,      // [
    neg_bracket,  // [^
    bracket_end,
    dash,         // - inside brackets
    coll_symbol,  // [.name.]
    equiv_class,  // [=name=]
    class_name,   // [:name:]
    brace,        // {
    brace_end,    // }
    comma,        // , inside braces
    count,        // digits inside braces
};

// The text points into the pattern and owns nothing, so a token must not outlive the pattern's
// storage.
struct token {
    tok kind = tok::eof;
    size_t pos = 0;         // where it starts in the pattern
    unsigned char ch = 0;   // tok::ch, tok::quoted_class
    bool negative = false;  // tok::word_bound, tok::lookahead
    std::string_view text;  // tok::backref, tok::count: digits; bracket classes: the name
};

// Cuts the pattern into tokens on demand. The scanner switches its own state when it hands out [,
// ], { or }, so the translator can hold one token of lookahead without telling it which context
// comes next. The pattern must stay valid while the scanner is in use.
class scanner {
  public:
    explicit scanner(std::string_view pattern) : m_p(pattern) {}

    token next() {
        const size_t pos = m_i;
        // Tested before the end of the pattern, so that an unclosed [ is refused here as
        // error_brack. An unclosed { instead yields eof, which quantifier() refuses because it
        // expected a count or a brace end.
        if (m_state == state::bracket) return in_bracket(pos);
        if (at_end()) return of(tok::eof, pos);
        return m_state == state::brace ? in_brace(pos) : normal(pos);
    }

  private:
    enum class state { normal, bracket, brace };

    bool at_end() const { return m_i == m_p.size(); }
    unsigned peek() const { return static_cast<unsigned char>(m_p[m_i]); }
    unsigned take() { return static_cast<unsigned char>(m_p[m_i++]); }
    [[noreturn]] void fail(size_t pos, rc::error_type code, const char* what) const {
        refuse(m_p, pos, code, what);
    }
    static token of(tok kind, size_t pos, unsigned char ch = 0) {
        token t;
        t.kind = kind;
        t.pos = pos;
        t.ch = ch;
        return t;
    }

    token normal(size_t pos) {
        const unsigned c = take();
        switch (c) {
            case '\\':
                if (at_end()) fail(pos, rc::error_escape, "Escape at the end of the pattern.");
                return escape(pos);
            case '(':
                // A ? straight after ( is consumed here, so it does not reach the grammar as a
                // quantifier. "(?" at the end, and other letters such as in "(?i", fall through to
                // the refusal.
                if (!at_end() && peek() == '?') {
                    ++m_i;
                    if (!at_end()) {
                        const unsigned kind = take();
                        if (kind == ':') return of(tok::plain_group, pos);
                        if (kind == '=' || kind == '!') {
                            token t = of(tok::lookahead, pos);
                            t.negative = kind == '!';
                            return t;
                        }
                    }
                    fail(pos, rc::error_paren,
                         "Only (?: (?= and (?! may begin with (? in this grammar.");
                }
                return of(tok::group, pos);
            case ')':
                return of(tok::close, pos);
            case '[':
                m_state = state::bracket;
                // ^ negates just in this place; further on it is an ordinary character. A ]
                // directly after the opening closes the bracket, so "[]" is the empty set and
                // "[^]" is every byte.
                if (!at_end() && peek() == '^') {
                    ++m_i;
                    return of(tok::neg_bracket, pos);
                }
                return of(tok::bracket, pos);
            case '{':
                m_state = state::brace;
                return of(tok::brace, pos);
            case '^':
                return of(tok::line_begin, pos);
            case '$':
                return of(tok::line_end, pos);
            case '.':
                return of(tok::any, pos);
            case '*':
                return of(tok::star, pos);
            case '+':
                return of(tok::plus, pos);
            case '?':
                return of(tok::opt, pos);
            case '|':
                return of(tok::alt, pos);
            default:
                return of(tok::ch, pos, static_cast<unsigned char>(c));  // also ] } and NUL
        }
    }

    token in_bracket(size_t pos) {
        if (at_end()) fail(pos, rc::error_brack, "Unmatched [ or [^ in the pattern.");
        const unsigned c = take();
        if (c == '-') return of(tok::dash, pos);
        if (c == ']') {
            m_state = state::normal;
            return of(tok::bracket_end, pos);
        }
        if (c == '\\') {
            if (at_end()) fail(pos, rc::error_escape, "Escape at the end of the pattern.");
            return escape(pos);
        }
        if (c == '[') {
            if (at_end()) fail(pos, rc::error_brack, "Unmatched [ or [^ in the pattern.");
            const unsigned delim = peek();
            if (delim == '.' || delim == ':' || delim == '=') {
                ++m_i;
                const size_t start = m_i;
                while (!at_end() && peek() != delim) ++m_i;
                const size_t stop = m_i;
                // The loop stopped at the second delimiter or at the end. The || chain steps over
                // the delimiter and checks for a further byte before take() reads it. "[:alpha:]"
                // yields the text "alpha"; a [ not followed by one of the three delimiters is a
                // plain character.
                if (at_end() || (++m_i, at_end()) || take() != ']') {
                    fail(pos, delim == ':' ? rc::error_ctype : rc::error_collate,
                         delim == ':' ? "Unterminated [:name:] class."
                                      : "Unterminated [.name.] or [=name=] element.");
                }
                token t = of(delim == '.'   ? tok::coll_symbol
                             : delim == ':' ? tok::class_name
                                            : tok::equiv_class,
                             pos);
                t.text = m_p.substr(start, stop - start);
                return t;
            }
        }
        return of(tok::ch, pos, static_cast<unsigned char>(c));
    }

    token in_brace(size_t pos) {
        const unsigned c = take();
        if (is_digit(c)) {
            while (!at_end() && is_digit(peek())) ++m_i;
            token t = of(tok::count, pos);
            t.text = m_p.substr(pos, m_i - pos);
            return t;
        }
        if (c == ',') return of(tok::comma, pos);
        if (c == '}') {
            m_state = state::normal;
            return of(tok::brace_end, pos);
        }
        fail(pos, rc::error_badbrace, "Only digits and one comma may stand between { and }.");
    }

    // After a backslash (not at the end), in normal or bracket state.
    token escape(size_t pos) {
        const unsigned c = take();
        switch (c) {
            case '0':
                // Digits after \0 are not part of it: "\012" is NUL, then 1, then 2.
                return of(tok::ch, pos, 0);
            case 'f':
                return of(tok::ch, pos, '\f');
            case 'n':
                return of(tok::ch, pos, '\n');
            case 'r':
                return of(tok::ch, pos, '\r');
            case 't':
                return of(tok::ch, pos, '\t');
            case 'v':
                return of(tok::ch, pos, '\v');
            case 'b':
            case 'B':
                // \b is a backspace inside brackets. \B has no such reading, so it goes out as a
                // word boundary and bracket() refuses it there.
                if (c == 'b' && m_state == state::bracket) return of(tok::ch, pos, '\b');
                {
                    token t = of(tok::word_bound, pos);
                    t.negative = c == 'B';
                    return t;
                }
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
                return of(tok::quoted_class, pos, static_cast<unsigned char>(c));
            case 'c':
                // The standard library takes \cX for the character X itself.
                if (at_end()) fail(pos, rc::error_escape, "\\c at the end of the pattern.");
                return of(tok::ch, pos, static_cast<unsigned char>(take()));
            case 'x':
            case 'u': {
                // The value goes into one char: \u keeps its low eight bits.
                unsigned value = 0;
                for (int k = 0; k < (c == 'x' ? 2 : 4); ++k) {
                    if (at_end() || !is_xdigit(peek())) {
                        fail(pos, rc::error_escape,
                             c == 'x' ? "\\x needs two hexadecimal digits."
                                      : "\\u needs four hexadecimal digits.");
                    }
                    value = value * 16 + hex_value(take());
                }
                return of(tok::ch, pos, static_cast<unsigned char>(value & 0xffu));
            }
            default:
                if (c >= '1' && c <= '9') {
                    // The first digit is already taken, hence the step back. The digits are read
                    // greedily: "\10" refers to group 10 and is not \1 followed by 0.
                    const size_t start = m_i - 1;
                    while (!at_end() && is_digit(peek())) ++m_i;
                    token t = of(tok::backref, pos);
                    t.text = m_p.substr(start, m_i - start);
                    return t;
                }
                // An escaped special character arrives as tok::ch and so loses its special role:
                // within brackets \- makes no range and \] closes nothing.
                return of(tok::ch, pos, static_cast<unsigned char>(c));  // identity escape
        }
    }

    std::string_view m_p;
    size_t m_i = 0;
    state m_state = state::normal;
};

// ---- writing Boost.Regex ----------------------------------------------------------------------

// One byte as a Boost literal: letters and digits as they are, other ASCII as \xHH (Boost gives
// some escaped punctuation a meaning of its own), bytes from 0x80 as they are (\x80 and above do
// not fit Boost's signed char).
void put_byte(std::string& out, unsigned c) {
    // The same spelling serves inside and outside brackets, so callers need no escaping rules: '.'
    // becomes \x2E and ']' becomes \x5D.
    static const char hex[] = "0123456789ABCDEF";
    if (is_alnum(c) || c >= 0x80) {
        out += static_cast<char>(c);
    } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

size_t run_count(const byte_set& s) {
    size_t n = 0;
    for (unsigned c = 0; c < 256; ++c) {
        // Counts the runs as put_runs writes them, with 0x80 opening a new one: bytes 0x7E to 0x81
        // count as two. The c == 0 test comes before the look at c - 1.
        if (s[c] && (c == 0 || !s[c - 1] || c == 0x80)) ++n;
    }
    return n;
}

void put_runs(std::string& out, const byte_set& s) {
    for (unsigned c = 0; c < 256;) {
        if (!s[c]) {
            ++c;
            continue;
        }
        // A run never crosses 0x7F/0x80: the halves are written differently.
        const unsigned limit = c < 0x80 ? 0x80 : 0x100;
        unsigned last = c;
        while (last + 1 < limit && s[last + 1]) ++last;
        put_byte(out, c);
        // Two neighbours need no dash. The set a, b, d, e, f is written "abd-f"; a dash that
        // belongs to the set comes out as \x2D and cannot be taken for a range.
        if (last == c + 1) {
            put_byte(out, last);
        } else if (last > c + 1) {
            out += '-';
            put_byte(out, last);
        }
        c = last + 1;
    }
}

// A set of bytes as one Boost atom of no nesting.
void put_set(std::string& out, const byte_set& s) {
    if (s.count() == 1) {
        for (unsigned c = 0; c < 256; ++c) {
            if (s[c]) put_byte(out, c);
        }
        return;
    }
    const byte_set complement = ~s;
    // The spelling with fewer runs wins. An empty set is written as the negation of all 256 bytes,
    // since Boost does not read "[]" as an empty set. The complement.any() test keeps the full set
    // out of this branch, where it would become "[^]".
    if (s.none() || (complement.any() && run_count(complement) < run_count(s))) {
        out += "[^";
        put_runs(out, complement);
    } else {
        out += '[';
        put_runs(out, s);
    }
    out += ']';
}

// \b as Boost's own, whose word class is the same once the pattern has the C locale
// (compile_ecma_regex); \B as its negation (Boost's own \B fails at both ends of the text).
const char* word_boundary(bool negative) {
    return negative ? "(?!\\b)" : "\\b";
}

// ---- the grammar ------------------------------------------------------------------------------

class translator {
  public:
    explicit translator(std::string_view pattern) : m_p(pattern), m_scan(pattern) {}

    // One loop over the tokens. m_tok is the first token not yet handled, and each case that
    // continues leaves it so. Atoms and closed groups pass their own tokens and then call
    // quantifiers(), which takes the repetitions that follow. The output is moved out at the end,
    // so a translator serves for one run.
    dm_ecma_translation run() {
        if (m_p.size() > dm_ecma_regex_max_length) {
            refuse(m_p, dm_ecma_regex_max_length, rc::error_size,
                   "The pattern is longer than " + std::to_string(dm_ecma_regex_max_length) +
                       " bytes.");
        }
        m_out.reserve(m_p.size() * 2 + 16);
        // The bottom frame stands for the whole pattern and is not popped, so m_frames.back() is
        // valid throughout and a size of 1 means no group is open.
        m_frames.push_back(frame{});
        advance();
        for (;;) {
            const token t = m_tok;
            switch (t.kind) {
                case tok::eof:
                    if (m_frames.size() > 1) {
                        refuse(m_p, m_frames.back().pos, rc::error_paren,
                               "Unmatched ( in the pattern.");
                    }
                    return dm_ecma_translation{std::move(m_out), m_has_back_references};
                case tok::alt:
                    m_out += '|';
                    advance();
                    break;
                case tok::line_begin:
                    // \A and \z hold just at the two ends of the text. Boost's own ^ and $ would
                    // by default match next to line breaks too. No quantifiers() call follows an
                    // anchor, so "^*" reaches the default case and is refused.
                    m_out += "\\A";
                    advance();
                    break;
                case tok::line_end:
                    m_out += "\\z";
                    advance();
                    break;
                case tok::word_bound:
                    note_depth(t.pos, t.negative ? 1 : 0);
                    m_out += word_boundary(t.negative);
                    advance();
                    break;
                case tok::group:
                case tok::plain_group:
                case tok::lookahead:
                    open(t);
                    advance();
                    break;
                case tok::close:
                    close(t);
                    break;
                case tok::any: {
                    byte_set s;
                    // The complement has two runs and the set four, so put_set writes
                    // "[^\x0A\x0D]".
                    s.set();
                    s.reset('\n');
                    s.reset('\r');
                    advance();
                    atom_set(s);
                    break;
                }
                case tok::ch: {
                    // Taken before the atom is written: quantifiers() may have to insert opening
                    // brackets at this offset.
                    const size_t start = m_out.size();
                    put_byte(m_out, t.ch);
                    advance();
                    quantifiers(start, 0);
                    break;
                }
                case tok::quoted_class:
                    advance();
                    atom_set(quoted_class(t.ch));
                    break;
                case tok::bracket:
                case tok::neg_bracket:
                    advance();
                    // The [ must be passed first, as bracket() begins with its first item. It also
                    // passes the ], leaving m_tok on a possible quantifier.
                    atom_set(bracket(t.kind == tok::neg_bracket));
                    break;
                case tok::backref:
                    back_reference(t);
                    break;
                default:  // a quantifier with nothing before it
                    // Reached at the start and after (, |, an anchor, a word boundary or a
                    // lookahead: "a|*b" and "{2}" are refused. A { is thus not read as a literal,
                    // while a stray } is.
                    refuse(m_p, t.pos, rc::error_badrepeat,
                           "Nothing to repeat before this repetition operator.");
            }
        }
    }

  private:
    // Nesting is tracked both ways: depth counts the groups around the content, max_inner what is
    // nested inside it. When the group closes, max_inner + 1 becomes the nesting of one item in
    // the parent. For "((a))" the inner group reports 1 to the outer, which reports 2 to the
    // pattern.
    struct frame {
        tok kind = tok::eof;   // tok::eof for the whole pattern
        size_t pos = 0;        // of its (
        size_t depth = 0;      // nesting of its content in the written pattern
        size_t max_inner = 0;  // deepest nesting of what it holds, from its content
        size_t out_start = 0;  // where its ( was written
        size_t group = 0;      // the number of a capturing group
    };

    void advance() { m_tok = m_scan.next(); }

    [[noreturn]] void too_deep(size_t pos) const {
        refuse(m_p, pos, rc::error_complexity,
               "The pattern nests groups, lookaheads and repetitions deeper than " +
                   std::to_string(dm_ecma_regex_max_depth) + " levels.");
    }

    // An item of the given nesting written into the innermost open group.
    void note_depth(size_t pos, size_t depth) {
        frame& f = m_frames.back();
        // Measured from the outermost level, so nesting that comes from wrapped quantifiers or
        // added groups counts as well as the brackets of the pattern. An item at exactly the limit
        // passes.
        if (f.depth + depth > dm_ecma_regex_max_depth) too_deep(pos);
        f.max_inner = std::max(f.max_inner, depth);
    }

    void open(const token& t) {
        frame f;
        f.kind = t.kind;
        f.pos = t.pos;
        f.depth = m_frames.back().depth + 1;
        // The offset before the bracket, so that wrappers added on closing enclose the whole
        // group.
        f.out_start = m_out.size();
        if (f.depth > dm_ecma_regex_max_depth) too_deep(t.pos);
        if (t.kind == tok::group) {
            // Capturing groups are numbered by their opening brackets, from 1. The number stays in
            // m_open_groups until close(), which is how back_reference() tells an open group from
            // a finished one.
            f.group = m_group_count++;
            m_open_groups.push_back(f.group);
            m_out += '(';
        } else if (t.kind == tok::plain_group) {
            m_out += "(?:";
        } else {
            m_out += t.negative ? "(?!" : "(?=";
        }
        m_frames.push_back(f);
    }

    void close(const token& t) {
        if (m_frames.size() == 1)
            refuse(m_p, t.pos, rc::error_paren, "Unmatched ) in the pattern.");
        // Copied, as pop_back() destroys the original. The parent must be the top frame before
        // quantifiers() or note_depth() below records this group's nesting in it.
        frame f = m_frames.back();
        m_frames.pop_back();
        if (f.kind == tok::group) m_open_groups.pop_back();
        // Boost refuses an empty lookahead.
        if (f.kind == tok::lookahead && m_out.size() == f.out_start + 3) {
            m_out += "(?:)";
            f.max_inner = 1;
        }
        m_out += ')';
        advance();
        if (f.kind == tok::lookahead) {
            note_depth(t.pos, f.max_inner + 1);  // an assertion: nothing may repeat it
        } else {
            quantifiers(f.out_start, f.max_inner + 1);
        }
    }

    // A set written as one atom, its tokens passed.
    void atom_set(const byte_set& s) {
        const size_t start = m_out.size();
        put_set(m_out, s);
        quantifiers(start, 0);
    }

    byte_set quoted_class(unsigned letter) const {
        const char name[2] = {static_cast<char>(to_lower(letter)), 0};
        // The lookup cannot come back empty, because the scanner passes just d, s and w in either
        // case, and the three lower-case names are in the table. \D, for instance, is the 246
        // bytes other than the ten digits.
        const byte_set s = *class_named(name);
        return is_upper(letter) ? ~s : s;
    }

    void back_reference(const token& t) {
        size_t n = 0;
        for (const char d : t.text) {
            // The cap keeps n * 10 + 9 within size_t however long the digit run is, and a capped
            // number still fails the test below.
            n = std::min<size_t>(n * 10 + static_cast<size_t>(d - '0'), SIZE_MAX / 16);
        }
        // m_group_count is one more than the groups opened so far: after "(a)(b)" it is 3, so \2
        // is accepted and \3 refused, even if a third group follows later.
        if (n >= m_group_count) {
            refuse(m_p, t.pos, rc::error_backref,
                   "Back reference to a group that does not come before it.");
        }
        // "(a\1)" is refused; once the bracket is closed \1 may follow.
        if (std::find(m_open_groups.begin(), m_open_groups.end(), n) != m_open_groups.end()) {
            refuse(m_p, t.pos, rc::error_backref, "Back reference to a group that is still open.");
        }
        m_has_back_references = true;
        const size_t start = m_out.size();
        // The braces end the number. "(a)\1[2]" puts a literal 2 right after the reference, giving
        // "\g{1}2", which stays a reference to group 1.
        m_out += "\\g{" + std::to_string(n) + "}";
        advance();
        quantifiers(start, 0);
    }

    unsigned long count_of(const token& t) const {
        unsigned long n = 0;
        for (const char d : t.text) {
            n = n * 10 + static_cast<unsigned long>(d - '0');
            if (n > dm_ecma_regex_max_count) {
                refuse(m_p, t.pos, rc::error_badbrace,
                       "Repetition count above " + std::to_string(dm_ecma_regex_max_count) + ".");
            }
        }
        return n;
    }

    // One quantifier at the current token, written as Boost writes it; nullopt when the token
    // is none.
    std::optional<std::string> quantifier() {
        const token t = m_tok;
        std::string q;
        switch (t.kind) {
            case tok::star:
                q = "*";
                advance();
                break;
            case tok::plus:
                q = "+";
                advance();
                break;
            case tok::opt:
                q = "?";
                advance();
                break;
            case tok::brace: {
                advance();
                // Both "{}" and "{,3}" are refused here, as is a pattern that ends after {.
                if (m_tok.kind != tok::count) {
                    refuse(m_p, m_tok.pos, rc::error_badbrace, "A count must follow {.");
                }
                const unsigned long low = count_of(m_tok);
                advance();
                q = "{" + std::to_string(low);
                if (m_tok.kind == tok::comma) {
                    q += ',';
                    advance();
                    if (m_tok.kind == tok::count) {
                        const unsigned long high = count_of(m_tok);
                        if (high < low) {
                            refuse(m_p, m_tok.pos, rc::error_badbrace,
                                   "The upper count is below the lower one.");
                        }
                        q += std::to_string(high);
                        advance();
                    }
                }
                if (m_tok.kind != tok::brace_end) {
                    refuse(m_p, m_tok.pos, rc::error_brace, "Unmatched { in the pattern.");
                }
                q += '}';
                advance();
                break;
            }
            default:
                return std::nullopt;
        }
        if (m_tok.kind == tok::opt) {  // lazy
            q += '?';
            advance();
        }
        return q;
    }

    // The quantifiers after an atom written from start, of the given nesting. Each quantifier
    // after the first repeats what came before it: a*+ is written (?:a*)+.
    void quantifiers(size_t start, size_t depth) {
        // k counts the quantifiers written. The closing brackets go out as they are met, and the k
        // - 1 opening ones are inserted at the end: "a*+{2}" first grows to "a*)+){2}" and then
        // becomes "(?:(?:a*)+){2}". Unwrapped, Boost would read "*+" as a possessive repeat.
        size_t k = 0;
        for (;;) {
            const size_t pos = m_tok.pos;
            std::optional<std::string> q = quantifier();
            if (!q) break;
            if (k > 0) {
                // Checked before each further wrapper, so a long row of quantifiers stops at the
                // limit rather than after the output has grown.
                if (m_frames.back().depth + depth + k > dm_ecma_regex_max_depth) too_deep(pos);
                m_out += ')';
            }
            m_out += *q;
            ++k;
        }
        if (k > 1) {
            std::string wrap;
            wrap.reserve(3 * (k - 1));
            for (size_t i = 1; i < k; ++i) wrap += "(?:";
            // Shifting the text from start onwards leaves the out_start offsets of the open groups
            // valid, as they lie before it.
            m_out.insert(start, wrap);
            depth += k - 1;
        }
        // Called with no quantifier too, so that the nesting of a plain closed group reaches its
        // parent.
        note_depth(m_tok.pos, depth);
    }

    // The set of a bracket expression, its [ or [^ passed: the standard library's rules for
    // ranges (signed chars), classes, collating elements and equivalence classes.
    byte_set bracket(bool negative) {
        // A character read is held back in last_ch until the next item shows whether it begins a
        // range; last says what came before: such a character, a class, or nothing that can begin
        // a range. Ranges are collected and merged into chars at the end.
        byte_set chars;
        std::vector<std::pair<signed char, signed char>> ranges;
        enum class last_kind { none, ch, cls } last = last_kind::none;
        unsigned char last_ch = 0;
        const auto push_char = [&](unsigned char c) {
            if (last == last_kind::ch) chars.set(last_ch);
            last = last_kind::ch;
            last_ch = c;
        };
        const auto push_class = [&] {
            if (last == last_kind::ch) chars.set(last_ch);
            last = last_kind::cls;
        };
        const auto make_range = [&](size_t pos, unsigned char from, unsigned char to) {
            // Bytes from 0x80 up are negative here. "[\x80-a]" is thus a valid range covering 0x80
            // to 0xFF and 0x00 to 0x61, while "[a-\x80]" is refused.
            const auto l = static_cast<signed char>(from);
            const auto r = static_cast<signed char>(to);
            if (l > r) refuse(m_p, pos, rc::error_range, "Invalid range in a bracket expression.");
            ranges.emplace_back(l, r);
        };
        const auto try_char = [&](unsigned char& c) {
            if (m_tok.kind != tok::ch) return false;
            c = m_tok.ch;
            advance();
            return true;
        };

        unsigned char c = 0;
        // The first item is taken apart from the loop because a leading dash is a literal. It may
        // still begin a range: "[--a]" runs from - to a.
        if (try_char(c)) {
            last = last_kind::ch;
            last_ch = c;
        } else if (m_tok.kind == tok::dash) {
            advance();
            last = last_kind::ch;
            last_ch = '-';
        }
        for (;;) {
            const token t = m_tok;
            if (t.kind == tok::bracket_end) {
                advance();
                break;
            }
            if (t.kind == tok::coll_symbol) {
                const std::optional<unsigned char> e = collating_element(t.text);
                if (!e) refuse(m_p, t.pos, rc::error_collate, "Unknown collating element.");
                // Added at once and also held as a possible start of a range. It cannot end one:
                // "[a-[.z.]]" is refused below.
                chars.set(*e);
                push_char(*e);
                advance();
            } else if (t.kind == tok::equiv_class) {
                push_class();
                const std::optional<unsigned char> e = collating_element(t.text);
                if (!e) refuse(m_p, t.pos, rc::error_collate, "Unknown equivalence class.");
                for (unsigned b = 0; b < 256; ++b) {
                    // For a letter this adds both cases, so [=a=] gives a and A; another character
                    // matches just itself.
                    if (to_lower(b) == to_lower(*e)) chars.set(b);
                }
                advance();
            } else if (t.kind == tok::class_name) {
                push_class();
                // Lowered first, so [:ALPHA:] is accepted. The short names of the table work as
                // well: [:d:] is the digits.
                const std::optional<byte_set> s = class_named(lower_name(t.text));
                if (!s) refuse(m_p, t.pos, rc::error_ctype, "Unknown character class name.");
                chars |= *s;
                advance();
            } else if (try_char(c)) {
                push_char(c);
            } else if (t.kind == tok::dash) {
                advance();
                // Tested before the class check below, so "[\d-]" is digits and a dash while
                // "[\d-a]" is refused.
                if (m_tok.kind == tok::bracket_end) {  // "-]": the dash itself
                    push_char('-');
                    advance();
                    break;
                }
                if (last == last_kind::cls) {
                    refuse(m_p, t.pos, rc::error_range, "A range cannot begin with a class.");
                }
                if (last == last_kind::ch) {
                    const size_t end_pos = m_tok.pos;
                    if (try_char(c)) {
                        make_range(end_pos, last_ch, c);
                    } else if (m_tok.kind == tok::dash) {
                        advance();
                        // A second dash is the end of the range: "[+--]" covers +, comma and -.
                        make_range(end_pos, last_ch, '-');
                    } else {
                        refuse(m_p, end_pos, rc::error_range, "Invalid end of a range.");
                    }
                    // After a range nothing is held, so the next dash is a literal: "[a-c-e]" is
                    // a, b, c, - and e.
                    last = last_kind::none;
                } else {
                    push_char('-');
                }
            } else if (t.kind == tok::quoted_class) {
                push_class();
                chars |= quoted_class(t.ch);
                advance();
            } else {
                refuse(m_p, t.pos, rc::error_brack, "Unexpected item in a bracket expression.");
            }
        }
        if (last == last_kind::ch) chars.set(last_ch);
        for (unsigned b = 0; b < 256; ++b) {
            const auto s = static_cast<signed char>(b);
            for (const auto& [l, r] : ranges) {
                if (l <= s && s <= r) {
                    chars.set(b);
                    break;
                }
            }
        }
        // Negated after the ranges are merged. "[^a]" therefore holds the other 255 bytes, line
        // breaks included.
        return negative ? ~chars : chars;
    }

    std::string_view m_p;
    scanner m_scan;
    token m_tok;
    std::string m_out;
    std::vector<frame> m_frames;
    std::vector<size_t> m_open_groups;
    size_t m_group_count = 1;  // group 0 is the whole pattern
    bool m_has_back_references = false;
};

}  // namespace

dm_ecma_translation translate_ecma_regex(std::string_view pattern) {
    return translator(pattern).run();
}

boost::regex compile_ecma_regex(std::string_view pattern) {
    const dm_ecma_translation t = translate_ecma_regex(pattern);
    boost::regex::flag_type flags = boost::regex::perl;
    // nosubs drops the recording of sub-matches, so callers get the whole match alone. \g{n} reads
    // such a sub-match, so a pattern with back references has to keep them.
    if (!t.has_back_references) flags |= boost::regex::nosubs;
    boost::regex compiled;
    // imbue() must come before assign(), because it discards the expression the object holds. The
    // classic locale keeps Boost's \b in step with the byte set used for \w. assign() may itself
    // throw boost::regex_error for a pattern it refuses.
    compiled.imbue(std::locale::classic());
    compiled.assign(t.pattern, flags);
    return compiled;
}

}  // namespace qel::dm::processor::filter
