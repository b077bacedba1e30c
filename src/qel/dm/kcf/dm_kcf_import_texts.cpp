/*
 * Prepares texts for storage in column files: one function removes line breaks, the other tests by
 * a round trip whether code page 932 keeps a text unchanged.
 */
#include "qel/dm/kcf/dm_kcf_import_texts.h"

#include "qel/dm/util/dm_shift_jis.h"

namespace qel::dm::kcf {

std::string replace_line_breaks(std::string_view text, const std::string& replacement) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // Skips the LF of a CR LF pair, so "a\r\nb" gets one replacement, while "\n\r" gets
            // two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += replacement;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool fits_code_page(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) return true;
    std::string converted;
    std::string back;
    // A character that the code page lacks or alters comes back different, so comparing with the
    // original finds it.
    util::utf8_to_shift_jis(text, converted);
    util::shift_jis_to_utf8(converted, back);
    return back == text;
}

}  // namespace qel::dm::kcf
