// dm_json_writer: compact JSON text appended straight to a string, byte for byte as the document
// model writes a document holding the same values (dm_assoc_data::to_string, without its final
// line feed). For answers too large to be built as a document first: a document costs tens of
// bytes per value, and its text is a copy of it.
//
// The caller writes the members of every object in ascending byte order of their keys, as a
// document holds them, and never the same key twice; the writer puts in the separators. Values
// are written as the document writes them:
//   - integers in decimal;
//   - reals with 17 significant digits ("%.17g" in the C locale), with ".0" appended when that
//     shows neither a point nor an exponent ("100.0", "-0.0", "1e+20"); NaN as null and the
//     infinities as -1e+9999 and 1e+9999;
//   - texts in double quotes: quote, backslash, backspace, form feed, line feed, carriage return
//     and tab as \" \\ \b \f \n \r \t, the other bytes below 0x20 as \u00XX (lower-case hex
//     digits), every other byte as it is (UTF-8 is not checked, and 0x7F is not escaped);
//   - keys as texts, cut at their first zero byte (a document's keys are C strings: "a\0b" and
//     "a" name the same member).
//
// The width bounds below are the longest text of one value of each kind, for callers that size
// their buffer before writing.
//
// Thread safety: none; one writer per string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::dm::util {

// "-9223372036854775808"
inline constexpr std::size_t json_int_max_width = 20;
// "-2.2250738585072014e-308"
inline constexpr std::size_t json_real_max_width = 24;
// "null"
inline constexpr std::size_t json_null_width = 4;

// The longest text of a JSON text value of `bytes` bytes: every byte escaped as \u00XX.
constexpr std::size_t json_text_max_width(std::size_t bytes) {
    return 2 + 6 * bytes;
}

// Appends the quoted, escaped form of `text` (see above).
void append_json_text(std::string& out, std::string_view text);
// Appends a real as the document writes it (see above).
void append_json_real(std::string& out, double value);
void append_json_int(std::string& out, int64_t value);
void append_json_uint(std::string& out, uint64_t value);

class dm_json_writer {
  public:
    explicit dm_json_writer(std::string& out) : m_out(out) {}
    dm_json_writer(const dm_json_writer&) = delete;
    dm_json_writer& operator=(const dm_json_writer&) = delete;

    void begin_object() {
        separate();
        m_out.push_back('{');
        m_first = true;
    }
    void end_object() {
        m_out.push_back('}');
        m_first = false;
    }
    void begin_array() {
        separate();
        m_out.push_back('[');
        m_first = true;
    }
    void end_array() {
        m_out.push_back(']');
        m_first = false;
    }
    // The member key of the value written next (cut at its first zero byte).
    void key(std::string_view name);

    void null_value() {
        separate();
        m_out.append("null", json_null_width);
    }
    void bool_value(bool value) {
        separate();
        if (value) {
            m_out.append("true", 4);
        } else {
            m_out.append("false", 5);
        }
    }
    void int_value(int64_t value) {
        separate();
        append_json_int(m_out, value);
    }
    void uint_value(uint64_t value) {
        separate();
        append_json_uint(m_out, value);
    }
    void real_value(double value) {
        separate();
        append_json_real(m_out, value);
    }
    void text_value(std::string_view value) {
        separate();
        append_json_text(m_out, value);
    }
    // A value already in compact form (a document's text without its final line feed).
    void raw_value(std::string_view json) {
        separate();
        m_out.append(json);
    }

    std::string& out() { return m_out; }
    std::size_t size() const { return m_out.size(); }

  private:
    // A comma before every value but the first of its object or array, and none after a key.
    void separate() {
        if (!m_first) m_out.push_back(',');
        m_first = false;
    }

    std::string& m_out;
    bool m_first = true;
};

}  // namespace qel::dm::util
