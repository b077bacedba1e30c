// Column files built from hand-written bytes, for the reader's tests.
//
// dm_kcf_test_bytes appends little-endian integers, reals and raw bytes; make_kcf_file assembles
// a whole well-formed file from column descriptions (names and dictionary texts are written as
// given, so tests pass code page 932 bytes explicitly).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::test {

class dm_kcf_test_bytes {
  public:
    dm_kcf_test_bytes& i32(int32_t v) { return raw(&v, sizeof v); }
    dm_kcf_test_bytes& f64(double v) { return raw(&v, sizeof v); }
    dm_kcf_test_bytes& text(const std::string& bytes) {
        m_bytes += bytes;
        return *this;
    }
    dm_kcf_test_bytes& row_format_word() { return text("zor2005rowformat"); }
    const std::string& str() const { return m_bytes; }

  private:
    dm_kcf_test_bytes& raw(const void* p, size_t n) {
        m_bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string m_bytes;
};

// One column of make_kcf_file: code 1 (category: ids + dictionary), 2 (ints), 3 (reals).
struct dm_kcf_test_column {
    std::string name;
    int32_t code = 2;
    std::vector<int32_t> ints;            // code 2: cells; code 1: ids
    std::vector<double> reals;            // code 3
    std::vector<std::string> dictionary;  // code 1, written as lines 0..n-1
};

inline std::string make_kcf_file(const std::vector<dm_kcf_test_column>& columns) {
    dm_kcf_test_bytes b;
    size_t rows = 0;
    if (!columns.empty()) {
        rows = columns[0].code == 3 ? columns[0].reals.size() : columns[0].ints.size();
    }
    b.i32(static_cast<int32_t>(columns.size())).i32(static_cast<int32_t>(rows));
    for (const auto& c : columns) b.i32(c.code);
    for (const auto& c : columns) b.text(c.name + "\n");
    b.row_format_word();
    for (size_t r = 0; r < rows; ++r) {
        for (const auto& c : columns) {
            if (c.code == 3) {
                b.f64(c.reals.at(r));
            } else {
                b.i32(c.ints.at(r));
            }
        }
    }
    for (const auto& c : columns) {
        if (c.code != 1) continue;
        b.text(std::to_string(c.dictionary.size()) + "\n");
        for (size_t i = 0; i < c.dictionary.size(); ++i) {
            b.text(std::to_string(i) + "," + c.dictionary[i] + "\n");
        }
    }
    return b.str();
}

// Runs f; "CODE message" of the outermost code of the dm_exception it raises, "" when none.
inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const util::dm_exception& e) {
        return e.last_code() + " " + e.messages().back();
    }
    return "";
}

}  // namespace qel::dm::test
