#include "qel/dm/processor/selector/dm_selector_text.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::selector {

namespace {

const std::string rows_key = "\"rows\":[";
// Row lists taken out of a text are replaced by one number each: max - k for list k, in the
// signed range, the only one a row number is read from. No text that holds such a number already
// is read this way.
constexpr uint64_t marker_base = std::numeric_limits<int64_t>::max();
const char* const marker_prefix = "922337203";

// The rows as decimal numbers separated by commas, formatted a block at a time into a buffer on
// the stack and appended to out, reserved once for the longest the numbers can be.
void write_rows(const std::vector<size_t>& rows, std::string& out) {
    if (rows.empty()) return;
    const size_t widest = static_cast<size_t>(*std::max_element(rows.begin(), rows.end()));
    out.reserve(out.size() + rows.size() * (std::to_string(widest).size() + 1) + 64);
    constexpr size_t block = 16384;
    char buffer[block + 24];
    char* at = buffer;
    bool first = true;
    for (size_t row : rows) {
        if (!first) *at++ = ',';
        first = false;
        at = std::to_chars(at, buffer + sizeof buffer, static_cast<int64_t>(row)).ptr;
        if (at >= buffer + block) {
            out.append(buffer, at);
            at = buffer;
        }
    }
    out.append(buffer, at);
}

void write(const dm_selector_condition& condition, std::string& out) {
    if (auto* group = dynamic_cast<const dm_column_selectors*>(&condition)) {
        out += "{\"conditions\":[";
        bool first = true;
        for (const auto& child : group->get_conditions()) {
            if (!first) out += ',';
            first = false;
            write(*child, out);
        }
        out += "],\"type\":100}";
    } else if (auto* index = dynamic_cast<const dm_row_index*>(&condition)) {
        out += "{\"rows\":[";
        write_rows(index->get_rows(), out);
        out += "],\"type\":121}";
    } else {
        util::dm_assoc_data document;
        condition.serialize(*document.get_root());
        std::string text = document.to_string();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out += text;
    }
}

// Reads plain non-negative integers separated by single commas from text[at] up to the closing
// bracket; at ends on the bracket. False for anything else (blanks, signs, fractions, leading
// zeros, numbers beyond the signed 64-bit range).
bool scan_rows(const std::string& text, size_t& at, std::vector<size_t>& rows) {
    if (at < text.size() && text[at] == ']') return true;
    for (;;) {
        const size_t start = at;
        const char* const data = text.data();
        const size_t size = text.size();
        uint64_t value = 0;
        // Up to 19 digits fit in 64 bits unsigned; a longer number is beyond the signed range.
        while (at < size && static_cast<unsigned char>(data[at] - '0') <= 9) {
            if (at - start == 19) return false;
            value = value * 10 + static_cast<uint64_t>(data[at] - '0');
            ++at;
        }
        if (at == start || (text[start] == '0' && at - start > 1)) return false;
        // Row numbers are read in the signed range only (the document model refuses the rest).
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        rows.push_back(static_cast<size_t>(value));
        if (at >= text.size()) return false;
        if (text[at] == ']') return true;
        if (text[at] != ',') return false;
        ++at;
    }
}

void collect(dm_condition& condition, std::vector<dm_row_index*>& out) {
    if (auto* index = dynamic_cast<dm_row_index*>(&condition)) {
        out.push_back(index);
    } else if (auto* group = dynamic_cast<dm_column_selectors*>(&condition)) {
        for (const auto& child : group->get_conditions()) collect(*child, out);
    }
}

}  // namespace

std::string write_selection_text(const dm_selector_condition& condition) {
    std::string out;
    write(condition, out);
    out += '\n';
    return out;
}

std::unique_ptr<dm_condition> read_condition_text(const std::string& text) {
    if (text.find(rows_key) == std::string::npos) return dm_condition::deserialize(text);
    // A text with row lists that is not read the fast way: slower, and with long lists far slower.
    const auto in_full = [&](const char* why) {
        DM_LOG(debug) << "selection text read in full: " << why;
        return dm_condition::deserialize(text);
    };
    if (::memmem(text.data(), text.size(), marker_prefix, std::strlen(marker_prefix)) != nullptr) {
        return in_full("a number like a marker");
    }
    std::vector<std::vector<size_t>> lists;
    std::string rest;
    size_t from = 0;
    for (size_t at = text.find(rows_key); at != std::string::npos; at = text.find(rows_key, from)) {
        size_t end = at + rows_key.size();
        std::vector<size_t> rows;
        // Each number takes at least two characters (a digit and a separator): room for all of
        // them up to the end of the text, address space only beyond the list's own pages.
        rows.reserve((text.size() - end) / 2 + 1);
        if (!scan_rows(text, end, rows)) return in_full("a list of other than plain numbers");
        rest.append(text, from, at + rows_key.size() - from);
        rest += std::to_string(marker_base - lists.size());
        lists.push_back(std::move(rows));
        from = end;  // the closing bracket
    }
    rest.append(text, from, std::string::npos);

    std::unique_ptr<dm_condition> condition;
    try {
        condition = dm_condition::deserialize(rest);
    } catch (const std::exception&) {
        return in_full("the rest fails");  // the failure of the text itself
    }
    std::vector<dm_row_index*> indexes;
    collect(*condition, indexes);
    std::vector<bool> used(lists.size(), false);
    std::vector<std::pair<dm_row_index*, size_t>> assignments;
    for (dm_row_index* index : indexes) {
        const std::vector<size_t>& rows = index->get_rows();
        if (rows.size() != 1 || rows[0] < marker_base - (lists.size() - 1)) {
            return in_full("a list elsewhere");
        }
        const size_t k = static_cast<size_t>(marker_base - rows[0]);
        if (used[k]) return in_full("a list read twice");
        used[k] = true;
        assignments.emplace_back(index, k);
    }
    if (assignments.size() != lists.size()) return in_full("a list elsewhere");
    for (auto& [index, k] : assignments) index->set_rows(std::move(lists[k]));
    return condition;
}

}  // namespace qel::dm::processor::selector
