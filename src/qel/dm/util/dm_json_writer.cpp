/*
 * Appends compact JSON pieces (quoted texts, numbers, member keys) to the end of a string, so a
 * document is built in one buffer without an intermediate tree. The free functions keep no state
 * between calls and add no separators. Commas are left to the writer class, whose key method puts
 * its name through the same text escaping as string values.
 */
#include "qel/dm/util/dm_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qel::dm::util {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// What a byte of a text becomes: 0 itself, 1 a two-character escape, 2 \u00XX.
constexpr unsigned char escape_kind(unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            return 1;
        default:
            return c < 0x20 ? 2 : 0;
    }
}

// Built at compile time, so classifying a byte costs one array read. Bytes from 0x80 up have kind
// 0, which lets UTF-8 sequences through unchanged and unchecked.
struct escape_table {
    unsigned char kind[256];
    constexpr escape_table() : kind() {
        for (int c = 0; c < 256; ++c) kind[c] = escape_kind(static_cast<unsigned char>(c));
    }
};

constexpr escape_table escapes;

char short_escape(char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return c;  // the quote and the backslash stand for themselves
    }
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative
        // index.
        const unsigned char kind = escapes.kind[static_cast<unsigned char>(*p)];
        if (kind == 0) continue;
        // Unescaped bytes are copied as whole runs: for a"b the run a is flushed here, then the
        // escape is added, and b is left to the append after the loop.
        out.append(run, static_cast<std::size_t>(p - run));
        if (kind == 1) {
            const char escaped[2] = {'\\', short_escape(*p)};
            out.append(escaped, 2);
        } else {
            const auto c = static_cast<unsigned char>(*p);
            const char escaped[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
            out.append(escaped, 6);
        }
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void append_json_real(std::string& out, double value) {
    if (!std::isfinite(value)) {
        if (std::isnan(value)) {
            out.append("null", json_null_width);
        } else {
            // JSON has no infinity, so a literal beyond the range of a double stands for it.
            out.append(value < 0 ? "-1e+9999" : "1e+9999");
        }
        return;
    }
    char buffer[json_real_max_width + 8];
    // 17 significant digits identify a double exactly, at the price of forms such as
    // 0.10000000000000001 for 0.1. The value 1 gives "1" and needs the suffix below; 1e20 gives
    // "1e+20" and does not.
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    const auto length = static_cast<std::size_t>(written.ptr - buffer);
    out.append(buffer, length);
    // A real stays a real when read back.
    if (std::memchr(buffer, '.', length) == nullptr && std::memchr(buffer, 'e', length) == nullptr)
        out.append(".0", 2);
}

void append_json_int(std::string& out, int64_t value) {
    char buffer[json_int_max_width];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(written.ptr - buffer));
}

void append_json_uint(std::string& out, uint64_t value) {
    // The largest value, 18446744073709551615, takes 20 characters, as many as the smallest signed
    // one with its minus, so both functions share one width.
    char buffer[json_int_max_width];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(written.ptr - buffer));
}

void dm_json_writer::key(std::string_view name) {
    separate();
    const std::size_t zero = name.find('\0');
    append_json_text(m_out, zero == std::string_view::npos ? name : name.substr(0, zero));
    m_out.push_back(':');
    // The value after the colon must count as a first item, not as one following another.
    m_first = true;
}

}  // namespace qel::dm::util
