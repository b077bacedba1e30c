// Conversions between UTF-8 (the server's internal and wire encoding) and Shift-JIS, code page
// 932 (texts inside column files). Texts of any length are converted whole.
//
// - utf8_to_shift_jis: plain ASCII is copied; a character code page 932 cannot represent, and
//   every byte that is not valid UTF-8, becomes "?".
// - shift_jis_to_utf8: plain ASCII is copied; a byte sequence that is not valid code page 932
//   becomes U+FFFD (the replacement character) per invalid byte.
//
// Thread safety: free of shared state.
#pragma once

#include <cstddef>
#include <string>

namespace qel::dm::util {

void utf8_to_shift_jis(const std::string& text, std::string& out);
void shift_jis_to_utf8(const char* bytes, size_t count, std::string& out);
void shift_jis_to_utf8(const std::string& bytes, std::string& out);

}  // namespace qel::dm::util
