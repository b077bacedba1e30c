/*
 * Escapes text for one log line and cuts it by source bytes, before escaping, so the result can be
 * longer than max_bytes.
 */
#include "qel/dm/util/dm_log_text.h"

#include <algorithm>
#include <cstdio>

namespace qel::dm::util {

std::string log_text(std::string_view text, std::size_t max_bytes) {
    const std::string_view shown = text.substr(0, std::min(text.size(), max_bytes));
    std::string out;
    out.reserve(shown.size() + 32);
    for (const char ch : shown) {
        // Unsigned, because where char is signed, bytes from 0x80 up would be negative and count
        // as below 0x20.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
            out += hex;
        } else {
            out += ch;
        }
    }
    // Gives the length of the whole input: 7 bytes with a limit of 4 end in "...(7 bytes)".
    if (shown.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string log_json_text(std::string_view json, std::size_t max_bytes) {
    if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
    return log_text(json, max_bytes);
}

}  // namespace qel::dm::util
