#include "qel/dm/kcf/dm_kcf_typed_stream.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_shift_jis.h"

namespace qel::dm::kcf {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;

constexpr char kMagic[8] = {'D', 'M', 'K', 'C', 'F', 'T', 'S', '1'};
constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr uint32_t kMaxColumns = 1 << 16;
constexpr uint32_t kMaxChunkRows = 1 << 20;
constexpr uint32_t kMaxTextBytes = 1 << 26;
constexpr size_t kReadPiece = 1 << 16;
constexpr size_t kMaxWarnings = 10;
constexpr uint64_t kProgressRows = 1 << 18;

// Reads exact byte counts from the stream; allocations grow only with the bytes that arrived.
class stream_reader {
  public:
    explicit stream_reader(const dm_typed_stream_read& read) : read_(read) {}

    void bytes(void* out, size_t n) {
        char* to = static_cast<char*>(out);
        while (n > 0) {
            const size_t got = read_(to, n);
            if (got == 0) throw dm_typed_stream_error("the stream ends early");
            to += got;
            n -= got;
        }
    }
    // Appends n bytes to out, in pieces.
    void append(std::string& out, size_t n) {
        while (n > 0) {
            const size_t piece = std::min(n, kReadPiece);
            const size_t at = out.size();
            out.resize(at + piece);
            bytes(out.data() + at, piece);
            n -= piece;
        }
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    uint32_t u32() {
        unsigned char b[4];
        bytes(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | uint64_t(u32()) << 32;
    }
    std::string text(const char* what) {
        const uint32_t n = u32();
        if (n > kMaxTextBytes) throw dm_typed_stream_error(std::string(what) + " too long");
        std::string out;
        append(out, n);
        return out;
    }

  private:
    const dm_typed_stream_read& read_;
};

bool fits_code_page(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) return true;
    std::string converted;
    std::string back;
    util::utf8_to_shift_jis(text, converted);
    util::shift_jis_to_utf8(converted, back);
    return back == text;
}

std::string replace_line_breaks(std::string_view text, const std::string& replacement) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += replacement;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class warnings {
  public:
    explicit warnings(std::vector<std::string>& out) : out_(out) {}
    void add(const std::string& text) {
        if (count_++ < kMaxWarnings) out_.push_back(text);
    }
    void finish() {
        if (count_ > kMaxWarnings) {
            out_.push_back(std::to_string(count_ - kMaxWarnings) + " more warnings");
        }
    }

  private:
    std::vector<std::string>& out_;
    size_t count_ = 0;
};

struct column_in {
    dm_typed_stream_kind kind = dm_typed_stream_kind::int_cells;
    // Category columns: the stream's ids -> the file's ids, the file's entries, and the id of the
    // empty text (-1 until a missing cell needs it).
    std::vector<int32_t> ids;
    std::vector<std::string> entries;
    int32_t empty_id = -1;
    // One chunk's validity bits and cells.
    std::string validity;
    std::string cells;
    bool has_validity = false;
    size_t width() const {
        return kind == dm_typed_stream_kind::int_cells ||
                       kind == dm_typed_stream_kind::category_cells
                   ? 4
                   : 8;
    }
    bool valid(size_t row) const {
        return !has_validity || (static_cast<unsigned char>(validity[row / 8]) >> (row % 8) & 1);
    }
};

void read_dictionary(stream_reader& in, const std::string& name, column_in& column,
                     const dm_typed_stream_options& options, warnings& warn) {
    std::unordered_map<std::string, int32_t, string_hash, std::equal_to<>> positions;
    const uint32_t count = in.u32();
    for (uint32_t i = 0; i < count; ++i) {
        std::string text = in.text("a text");
        if (text.find('\0') != std::string::npos) {
            throw dm_typed_stream_error("column \"" + name + "\": NUL byte in a text");
        }
        if (text.find_first_of("\r\n") != std::string::npos) {
            if (!options.newline_replacement) {
                throw dm_typed_stream_error("column \"" + name +
                                            "\": line break inside a text, which a column file "
                                            "cannot hold");
            }
            text = replace_line_breaks(text, *options.newline_replacement);
        }
        auto found = positions.find(text);
        if (found != positions.end()) {
            column.ids.push_back(found->second);
            continue;
        }
        const auto id = static_cast<int32_t>(column.entries.size());
        if (!fits_code_page(text)) {
            warn.add("column \"" + name +
                     "\": code page 932 cannot hold every character of a text; \"?\" stands for "
                     "them");
        }
        if (text.empty()) column.empty_id = id;
        positions.emplace(text, id);
        column.entries.push_back(std::move(text));
        column.ids.push_back(id);
    }
}

}  // namespace

dm_typed_stream_result import_typed_stream(const dm_typed_stream_read& read,
                                           const std::string& kcf_path,
                                           const dm_typed_stream_options& options) {
    stream_reader in(read);
    dm_typed_stream_result result;
    warnings warn(result.warnings);

    char magic[sizeof kMagic];
    in.bytes(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
        throw dm_typed_stream_error("not a typed column stream");
    }
    const uint32_t column_num = in.u32();
    if (column_num == 0 || column_num > kMaxColumns) {
        throw dm_typed_stream_error("bad column count " + std::to_string(column_num));
    }
    const uint64_t row_num = in.u64();
    if (row_num > kMaxRows) {
        throw dm_typed_stream_error("more rows than a column file can hold (2147483647)");
    }
    result.row_num = static_cast<size_t>(row_num);

    std::vector<column_in> columns;
    for (uint32_t c = 0; c < column_num; ++c) {
        std::string name = in.text("a column name");
        if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
            throw dm_typed_stream_error("column name \"" + name +
                                        "\" holds a line break or NUL, which a column file "
                                        "cannot hold");
        }
        if (!fits_code_page(name)) {
            warn.add("column \"" + name +
                     "\": code page 932 cannot hold every character of the name; \"?\" stands "
                     "for them");
        }
        const uint8_t kind = in.u8();
        column_in column;
        column.kind = static_cast<dm_typed_stream_kind>(kind);
        int type = 0;
        switch (column.kind) {
            case dm_typed_stream_kind::int_cells:
                type = int_t;
                break;
            case dm_typed_stream_kind::time_cells:
                result.time_columns.push_back(c);
                [[fallthrough]];
            case dm_typed_stream_kind::real_cells:
                type = double_t;
                break;
            case dm_typed_stream_kind::category_cells:
                type = category_t;
                read_dictionary(in, name, column, options, warn);
                break;
            default:
                throw dm_typed_stream_error("column \"" + name + "\": unknown kind " +
                                            std::to_string(kind));
        }
        result.columns.push_back({std::move(name), type});
        columns.push_back(std::move(column));
    }

    std::optional<dm_kcf_ostream> out;
    try {
        out.emplace(kcf_path, options.opener);
        dm_kcf_file_writer::write_header(*out, result.columns, result.row_num);
        uint64_t done = 0;
        uint64_t next_report = kProgressRows;
        for (;;) {
            const uint32_t rows = in.u32();
            if (rows == 0) break;
            if (rows > kMaxChunkRows || rows > row_num - done) {
                throw dm_typed_stream_error("more rows than the header counts");
            }
            for (column_in& column : columns) {
                column.has_validity = in.u8() != 0;
                column.validity.clear();
                column.cells.clear();
                if (column.has_validity) in.append(column.validity, (rows + 7) / 8);
                in.append(column.cells, size_t(rows) * column.width());
            }
            for (uint32_t r = 0; r < rows; ++r) {
                for (column_in& column : columns) {
                    const char* cell = column.cells.data() + size_t(r) * column.width();
                    switch (column.kind) {
                        case dm_typed_stream_kind::int_cells: {
                            int32_t value = kcf_missing_int;
                            if (column.valid(r)) std::memcpy(&value, cell, 4);
                            out->write_int32(value);
                            break;
                        }
                        case dm_typed_stream_kind::real_cells:
                        case dm_typed_stream_kind::time_cells: {
                            double value = kcf_missing_double;
                            if (column.valid(r)) std::memcpy(&value, cell, 8);
                            out->write_double(value);
                            break;
                        }
                        case dm_typed_stream_kind::category_cells: {
                            int32_t id;
                            if (column.valid(r)) {
                                int32_t given;
                                std::memcpy(&given, cell, 4);
                                if (given < 0 || static_cast<size_t>(given) >= column.ids.size()) {
                                    throw dm_typed_stream_error(
                                        "a text's id lies outside its "
                                        "dictionary");
                                }
                                id = column.ids[static_cast<size_t>(given)];
                            } else {
                                if (column.empty_id < 0) {
                                    column.empty_id = static_cast<int32_t>(column.entries.size());
                                    column.entries.emplace_back();
                                }
                                id = column.empty_id;
                            }
                            out->write_int32(id);
                            break;
                        }
                    }
                }
            }
            done += rows;
            if (options.progress && done >= next_report) {
                next_report = done + kProgressRows;
                options.progress(done, row_num);
            }
        }
        if (done != row_num) throw dm_typed_stream_error("fewer rows than the header counts");
        if (options.progress) options.progress(done, row_num);
        result.category_nums.assign(columns.size(), 0);
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].kind != dm_typed_stream_kind::category_cells) continue;
            result.category_nums[c] = columns[c].entries.size();
            dm_kcf_file_writer::write_dictionary(*out, columns[c].entries);
        }
        out->close();
    } catch (...) {
        if (out) {
            out.reset();
            std::error_code ignored;
            std::filesystem::remove(kcf_path, ignored);
        }
        throw;
    }
    warn.finish();
    return result;
}

}  // namespace qel::dm::kcf
