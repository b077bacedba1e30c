#include "qel/dm/server/dm_base64.h"

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace qel::dm::server {

namespace it = boost::archive::iterators;

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void base64_encode_to(const char* in, std::size_t size, char* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned group =
            (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[(group >> 12) & 0x3F];
        out[2] = alphabet[(group >> 6) & 0x3F];
        out[3] = alphabet[group & 0x3F];
        out += 4;
    }
    if (i == size) return;
    // The last one or two bytes, padded with zero bits and "=".
    const bool two = i + 2 == size;
    const unsigned group = (unsigned{bytes[i]} << 16) | (two ? unsigned{bytes[i + 1]} << 8 : 0U);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 0x3F];
    out[2] = two ? alphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
}

void base64_encode_append(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + base64_size(bytes.size()));
    base64_encode_to(bytes.data(), bytes.size(), out.data() + at);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

std::string base64_decode(std::string_view text) {
    using decoder = it::transform_width<it::binary_from_base64<const char*>, 8, 6>;
    // Exactly the whole bytes the characters carry: iterating up to the end iterator instead
    // would read past the text when the bit count is not a multiple of eight.
    const std::size_t length = text.size() * 6 / 8;
    std::string out;
    out.reserve(length);
    decoder d(text.data());
    for (std::size_t i = 0; i < length; ++i, ++d) out.push_back(static_cast<char>(*d));
    // A last character whose bits fill no byte is still checked against the alphabet.
    for (std::size_t i = (length * 8 + 5) / 6; i < text.size(); ++i)
        static_cast<void>(*it::binary_from_base64<const char*>(text.data() + i));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace qel::dm::server
