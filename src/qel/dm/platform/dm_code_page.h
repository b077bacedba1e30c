// Code-page conversion through iconv. Converts a whole text of any length (the output grows as
// needed; nothing is truncated). Bytes that are not valid in the source encoding, and characters
// the target encoding cannot represent, are replaced by `replacement` (one per character or
// invalid byte) rather than failing.
//
// Thread safety: each thread uses its own conversion descriptors, so calls never share state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::dm::platform {

// Encoding names as iconv knows them.
inline constexpr const char* dm_encoding_utf8 = "UTF-8";
inline constexpr const char* dm_encoding_cp932 = "CP932";

// Raises std::runtime_error when iconv does not know one of the encodings.
void convert_code_page(const char* from, const char* to, const char* bytes, size_t count,
                       std::string_view replacement, std::string& out);

}  // namespace qel::dm::platform
