#include "qel/dm/kcf/dm_kcf_column.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "qel/dm/kcf/dm_kcf_format.h"

namespace qel::dm::kcf {

namespace {

// The bytes at offset up to the first of stop1, stop2; fails when the file ends first.
const char* raw_text(util::dm_mmf& mmf, uint64_t offset, char stop1, char stop2, size_t& length) {
    if (offset >= mmf.get_file_size()) {
        throw util::dm_mmf::invalid_file(
            mmf.get_file_name(),
            "reason=dictionary beyond end of file offset=" + std::to_string(offset));
    }
    uint64_t available = 0;
    const char* p = mmf.get_pointer(offset, available);
    size_t n = 0;
    while (n < available && p[n] != stop1 && p[n] != stop2) ++n;
    mmf.check_intact();
    if (n == available) {
        throw util::dm_mmf::invalid_file(
            mmf.get_file_name(),
            "reason=dictionary text without terminator offset=" + std::to_string(offset));
    }
    length = n;
    return p;
}

// Decimal number as the C library's string-to-long conversions read it: leading white space, an
// optional sign, then digits. Sets digits to false when there are none; saturates at LLONG_MIN/MAX.
long long parse_decimal(const char* p, size_t n, bool& digits) {
    size_t i = 0;
    while (i < n && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    unsigned long long value = 0;
    bool overflow = false;
    digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        digits = true;
        const unsigned d = static_cast<unsigned>(p[i] - '0');
        if (value > (static_cast<unsigned long long>(LLONG_MAX) - d) / 10) overflow = true;
        if (!overflow) value = value * 10 + d;
    }
    if (overflow) return negative ? LLONG_MIN : LLONG_MAX;
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

}  // namespace

dm_kcf_column::~dm_kcf_column() = default;
dm_kcf_int_column::~dm_kcf_int_column() = default;
dm_kcf_double_column::~dm_kcf_double_column() = default;
dm_kcf_category_column::~dm_kcf_category_column() = default;

void dm_kcf_category_column::load_dictionary() {
    if (m_loaded) return;
    util::dm_mmf& mmf = get_mmf();
    const std::string& path = mmf.get_file_name();
    const uint64_t file_size = mmf.get_file_size();

    uint64_t offset = m_dictionary_offset;
    size_t length = 0;
    const char* p = raw_text(mmf, offset, kcf_text_end, kcf_text_end_alt, length);
    bool digits = false;
    const long long count = parse_decimal(p, length, digits);
    offset += length + 1;
    // Every entry line holds at least one id digit, the id terminator and the text terminator; a
    // count that the rest of the file cannot hold is refused at once.
    if (count < 0 || static_cast<unsigned long long>(count) > (file_size - offset) / 3) {
        throw util::dm_mmf::invalid_file(
            path,
            "reason=dictionary entry count beyond end of file count=" + std::to_string(count));
    }
    // Lines are kept as read (the list grows with them) and placed by id only once all of them
    // were there: memory follows the bytes read, never the count announced.
    std::vector<std::pair<size_t, std::string>> lines;
    std::string text;
    for (long long line = 0; line < count; ++line) {
        p = raw_text(mmf, offset, kcf_dictionary_separator, kcf_text_end_alt, length);
        const long long id = parse_decimal(p, length, digits);
        if (!digits || id < 0 || id >= count) {
            throw util::dm_mmf::invalid_file(path,
                                             "reason=dictionary id is invalid id=" +
                                                 std::string(p, std::min<size_t>(length, 32)) +
                                                 " offset=" + std::to_string(offset));
        }
        offset += length + 1;
        if (offset >= file_size) {
            throw util::dm_mmf::invalid_file(
                path, "reason=dictionary beyond end of file offset=" + std::to_string(offset));
        }
        offset += mmf.read_text(offset, kcf_text_end, text);
        lines.emplace_back(static_cast<size_t>(id), std::move(text));
    }
    std::vector<std::string> entries(static_cast<size_t>(count));
    for (auto& [id, entry] : lines) entries[id].swap(entry);  // a later line of an id wins
    m_entries.swap(entries);
    m_dictionary_length = offset - m_dictionary_offset;
    m_loaded = true;
}

}  // namespace qel::dm::kcf
