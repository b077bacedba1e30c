// Base64 of the wire protocol: standard alphabet, "=" padding to a multiple of four characters,
// no line breaks. Built on Boost.Serialization's base64 transform iterators.
//
// decode() accepts what those iterators accept: every character must belong to the alphabet or be
// "=" (read as zero bits). Leftover bits that do not fill a byte are dropped, and so are all zero
// bytes at the end of the result (padding yields them). Any other character raises the
// iterators' own error, a std::exception that is not a dm_exception.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qel::dm::server {

std::string base64_encode(std::string_view bytes);

// Appends the encoding of `bytes` to `out` (saves a copy when building frame bodies).
void base64_encode_append(std::string_view bytes, std::string& out);

std::string base64_decode(std::string_view text);

}  // namespace qel::dm::server
