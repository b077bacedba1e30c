/*
 * Converts text between UTF-8 and code page 932, with a shortcut for pure ASCII. Each direction
 * scans its input first and copies it unchanged when no byte has the high bit set; otherwise the
 * whole text goes to the platform converter with a replacement for what cannot be converted.
 */
#include "qel/dm/util/dm_shift_jis.h"

#include "qel/dm/platform/dm_code_page.h"

namespace qel::dm::util {

namespace {

bool is_ascii(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The cast matters where char is signed: byte 0x83 would be -125 and pass as ASCII. Empty
        // input counts as ASCII.
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    }
    return true;
}

}  // namespace

void utf8_to_shift_jis(const std::string& text, std::string& out) {
    if (is_ascii(text.data(), text.size())) {
        out = text;
        return;
    }
    platform::convert_code_page(platform::dm_encoding_utf8, platform::dm_encoding_cp932,
                                text.data(), text.size(), "?", out);
}

void shift_jis_to_utf8(const char* bytes, size_t count, std::string& out) {
    // Trail bytes of double-byte characters can be below 0x80, but their lead bytes cannot, so a
    // Japanese character never slips through this test.
    if (is_ascii(bytes, count)) {
        out.assign(bytes, count);
        return;
    }
    platform::convert_code_page(platform::dm_encoding_cp932, platform::dm_encoding_utf8, bytes,
                                count, "\xEF\xBF\xBD", out);
}

void shift_jis_to_utf8(const std::string& bytes, std::string& out) {
    shift_jis_to_utf8(bytes.data(), bytes.size(), out);
}

}  // namespace qel::dm::util
