// What the importers of column files (CSV, and the typed column stream of the Parquet and JSON
// reader) share about the texts they store and the warnings they give.
//
// - replace_line_breaks(text, replacement): text with every CR LF, LF or CR replaced (column
//   files end their texts at a line feed).
// - fits_code_page(text): whether code page 932, in which column files store texts, holds the
//   UTF-8 text exactly (ASCII always does).
// - text_hash: a hash of texts that finds std::string keys by std::string_view (with
//   std::equal_to<>), for the dictionaries of category texts.
// - dm_import_warnings: collects the first max_import_warnings warnings of an import and, at
//   finish(), one line saying how many more there were.
//
// Thread safety: free functions; a warnings object belongs to one import.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::dm::kcf {

inline constexpr size_t max_import_warnings = 10;

struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

std::string replace_line_breaks(std::string_view text, const std::string& replacement);
bool fits_code_page(const std::string& text);

class dm_import_warnings {
  public:
    explicit dm_import_warnings(std::vector<std::string>& out) : out_(out) {}
    void add(const std::string& text) {
        if (count_++ < max_import_warnings) out_.push_back(text);
    }
    void finish() {
        if (count_ > max_import_warnings) {
            out_.push_back(std::to_string(count_ - max_import_warnings) + " more warnings");
        }
    }

  private:
    std::vector<std::string>& out_;
    size_t count_ = 0;
};

}  // namespace qel::dm::kcf
