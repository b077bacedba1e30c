#include "qel/dm/server/dm_base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace qel::dm::server {

namespace it = boost::archive::iterators;

void base64_encode_append(std::string_view bytes, std::string& out) {
    using encoder = it::base64_from_binary<it::transform_width<const char*, 6, 8>>;
    const std::size_t padding = (3 - bytes.size() % 3) % 3;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    out.append(encoder(bytes.data()), encoder(bytes.data() + bytes.size()));
    out.append(padding, '=');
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
