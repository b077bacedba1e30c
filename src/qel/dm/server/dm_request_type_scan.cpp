/*
 * Walks the top level of a request's JSON object once, left to right, to pick out the text of
 * "request_type" without building a document. The helper lambdas share one position and one
 * "unusual" flag: each moves the position past what it consumed, and the flag marks input that is
 * left to the real parser. The main loop alternates key, colon and value until the closing brace,
 * and the caller's string is written only on success.
 */
#include "qel/dm/server/dm_request_type_scan.h"

#include <utility>

namespace qel::dm::server {

bool scan_request_type(const std::string& text, std::string& out) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool unusual = false;
    const auto skip_blanks = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        // The parser takes comments between tokens: the scan leaves such texts to it.
        if (i < n && text[i] == '/') unusual = true;
    };
    // A string starting at i: its contents' bounds; i ends after it.
    const auto read_string = [&](std::size_t& begin, std::size_t& end) {
        begin = ++i;
        while (i < n && text[i] != '"') {
            // The character after a backslash is skipped unseen, so an escaped quote does not end
            // the string. A backslash as the last character moves i to n + 1, which is why the
            // check below is i >= n and not equality.
            if (text[i] == '\\') {
                unusual = true;
                ++i;
            }
            ++i;
        }
        end = i;
        if (i >= n) return false;
        ++i;
        return true;
    };
    // Stops on the comma or closing bracket that ends the value without consuming it. Depth is a
    // counter, so nesting needs no recursion: in {"p":{"request_type":"x"},"request_type":"y"} the
    // inner member passes at depth 1 and the result is "y".
    const auto skip_value = [&] {
        std::size_t begin = 0;
        std::size_t end = 0;
        if (i < n && text[i] == '"') {
            const bool saved = unusual;
            const bool read = read_string(begin, end);
            unusual = saved;  // escapes inside other values do not matter
            return read;
        }
        int depth = 0;
        while (i < n) {
            const char c = text[i];
            if (c == '"') {
                const bool saved = unusual;
                if (!read_string(begin, end)) return false;
                unusual = saved;  // escapes inside other values do not matter
                continue;
            }
            if (c == '/') {
                unusual = true;  // a comment
                return false;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (depth == 0) return true;
                --depth;
            }
            if (c == ',' && depth == 0) return true;
            ++i;
        }
        return depth == 0;
    };
    std::string type;
    bool followed = false;
    skip_blanks();
    if (i < n && text[i] == '{') {
        ++i;
        for (;;) {
            skip_blanks();
            if (i < n && text[i] == '}') {
                followed = true;
                break;
            }
            std::size_t key_begin = 0;
            std::size_t key_end = 0;
            // An escaped key could spell "request_type" and yet differ byte for byte in the
            // comparison below, so the scan gives up on it.
            if (unusual || i >= n || text[i] != '"' || !read_string(key_begin, key_end) || unusual)
                break;
            skip_blanks();
            if (unusual || i >= n || text[i] != ':') break;
            ++i;
            skip_blanks();
            if (unusual) break;
            if (text.compare(key_begin, key_end - key_begin, "request_type") == 0 && i < n &&
                text[i] == '"') {
                std::size_t begin = 0;
                std::size_t end = 0;
                if (!read_string(begin, end) || unusual) break;
                // A repeated "request_type" text overwrites the earlier one.
                type.assign(text, begin, end - begin);
            } else if (!skip_value()) {
                break;
            }
            skip_blanks();
            if (unusual) break;
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            followed = i < n && text[i] == '}';
            break;
        }
    }
    if (!followed || unusual) return false;
    out = std::move(type);
    return true;
}

}  // namespace qel::dm::server
