// dm_log_text: outside text made safe for a log line.
//
// log_text(text, max_bytes) escapes control characters (\n, \r, \t as themselves, every other
// byte below 0x20 and 0x7f as \xNN, and the backslash as \\), so that a text can neither start a
// forged log record nor break one; bytes from 0x80 up pass unchanged (UTF-8 stays readable). A
// text longer than `max_bytes` is cut there and followed by "...(<full length> bytes)".
// log_json_text(json, max_bytes) does the same for a JSON text as the document model writes it,
// without its final line feed.
//
// Every text a log line shows that did not come from the server itself (request texts and their
// parameters, ids, urls and paths, file contents, exception texts that may carry any of these)
// goes through one of them.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::dm::util {

// Longest part of a request text that a log line shows.
inline constexpr std::size_t log_text_max_bytes = 4096;

std::string log_text(std::string_view text, std::size_t max_bytes = log_text_max_bytes);
std::string log_json_text(std::string_view json, std::size_t max_bytes = log_text_max_bytes);

}  // namespace qel::dm::util
