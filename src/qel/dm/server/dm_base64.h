// Base64 of the wire protocol: standard alphabet, "=" padding to a multiple of four characters,
// no line breaks. The decoder is built on Boost.Serialization's base64 transform iterators; the
// encoder is a table loop, which can also encode in place (base64_encode_to).
//
// decode() accepts what those iterators accept: every character must belong to the alphabet or be
// "=" (read as zero bits). Leftover bits that do not fill a byte are dropped, and so are all zero
// bytes at the end of the result (padding yields them). Any other character raises the
// iterators' own error, a std::exception that is not a dm_exception.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::dm::server {

// The encoded length of `size` bytes.
constexpr std::size_t base64_size(std::size_t size) {
    return (size + 2) / 3 * 4;
}

std::string base64_encode(std::string_view bytes);

// Writes the base64_size(size) characters of the encoding of in[0, size) to out. Each group of
// three bytes is read before its four characters are written, so out may lie below in within the
// same buffer as long as it is at least base64_size(size) - size bytes below (the encoding then
// overwrites the bytes it has read, never those it has still to read).
void base64_encode_to(const char* in, std::size_t size, char* out);

// Appends the encoding of `bytes` to `out` (saves a copy when building frame bodies).
void base64_encode_append(std::string_view bytes, std::string& out);

std::string base64_decode(std::string_view text);

}  // namespace qel::dm::server
