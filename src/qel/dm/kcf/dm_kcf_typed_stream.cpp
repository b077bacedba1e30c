#include "qel/dm/kcf/dm_kcf_typed_stream.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/kcf/dm_kcf_import_texts.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"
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

struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct column_in {
    dm_typed_stream_kind kind = dm_typed_stream_kind::int_cells;
    // Category columns: the stream's ids -> the file's ids, the file's entries, and the id of the
    // empty text (-1 until a missing cell needs it).
    std::vector<int32_t> ids;
    std::vector<std::string> entries;
    int32_t empty_id = -1;
    // Texts stored as times: the seconds of each stream id (NaN: the empty text, missing).
    bool texts_as_times = false;
    std::vector<double> id_seconds;
    // One chunk's validity bits and cells.
    std::string validity;
    std::string cells;
    bool has_validity = false;
    size_t width() const {
        return kind == dm_typed_stream_kind::real_cells || kind == dm_typed_stream_kind::time_cells
                   ? 8
                   : 4;
    }
    bool valid(size_t row) const {
        return !has_validity || (static_cast<unsigned char>(validity[row / 8]) >> (row % 8) & 1);
    }
};

std::vector<std::string> read_entries(stream_reader& in) {
    std::vector<std::string> entries;
    const uint32_t count = in.u32();
    for (uint32_t i = 0; i < count; ++i) entries.push_back(in.text("a text"));
    return entries;
}

// The entries as a category column's dictionary.
void make_dictionary(std::vector<std::string> raw, const std::string& name, column_in& column,
                     const dm_typed_stream_options& options, dm_import_warnings& warn) {
    std::unordered_map<std::string, int32_t, string_hash, std::equal_to<>> positions;
    for (std::string& text : raw) {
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

dm_iso_time_form read_time_form(stream_reader& in, const std::string& name) {
    dm_iso_time_form form;
    const uint8_t time_of_day = in.u8();
    const uint8_t digits = in.u8();
    const char separator = static_cast<char>(in.u8());
    form.zone = in.text("a zone");
    if (time_of_day > 2 || digits > kMaxFractionDigits || (digits > 0 && time_of_day != 2) ||
        (separator != 'T' && separator != ' ') || (form.zone != "" && form.zone != "Z")) {
        throw dm_typed_stream_error("column \"" + name + "\": bad time form");
    }
    form.time_of_day = static_cast<dm_time_of_day>(time_of_day);
    form.fraction_digits = digits;
    form.separator = separator;
    return form;
}

// Texts that may be times: their seconds and form when they are (see the header), nullopt when
// they stay texts.
std::optional<dm_iso_time_form> texts_as_times(const std::vector<std::string>& entries, bool forced,
                                               const std::string& name,
                                               std::vector<double>& seconds) {
    seconds.assign(entries.size(), std::numeric_limits<double>::quiet_NaN());
    std::map<dm_iso_time_form, size_t> forms;
    bool all_round_trip = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty()) continue;
        dm_iso_time_form form;
        if (!parse_iso_time(entries[i], seconds[i], form)) {
            if (!forced) return std::nullopt;
            throw dm_typed_stream_error("column \"" + name + "\": \"" + entries[i] +
                                        "\" is not an ISO date or date-time");
        }
        all_round_trip = all_round_trip && round_trips(entries[i], seconds[i], form);
        ++forms[form];
    }
    if (forms.empty())
        return forced ? std::optional<dm_iso_time_form>(dm_iso_time_form{}) : std::nullopt;
    if (!forced && (forms.size() != 1 || !all_round_trip)) return std::nullopt;
    auto commonest = forms.begin();
    for (auto it = forms.begin(); it != forms.end(); ++it) {
        if (it->second > commonest->second) commonest = it;
    }
    dm_iso_time_form form = commonest->first;
    for (const auto& [other, count] : forms) {
        (void)count;
        form.time_of_day = std::max(form.time_of_day, other.time_of_day);
        form.fraction_digits = std::max(form.fraction_digits, other.fraction_digits);
    }
    return form;
}

}  // namespace

dm_typed_stream_result import_typed_stream(const dm_typed_stream_read& read,
                                           const std::string& kcf_path,
                                           const dm_typed_stream_options& options) {
    stream_reader in(read);
    dm_typed_stream_result result;
    dm_import_warnings warn(result.warnings);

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
                result.sidecar.time_columns.push_back({c, name, read_time_form(in, name)});
                type = double_t;
                break;
            case dm_typed_stream_kind::real_cells:
                type = double_t;
                break;
            case dm_typed_stream_kind::category_cells:
                type = category_t;
                make_dictionary(read_entries(in), name, column, options, warn);
                break;
            case dm_typed_stream_kind::maybe_time_texts: {
                std::vector<std::string> entries = read_entries(in);
                const bool forced = in.u8() != 0;
                if (const auto form = texts_as_times(entries, forced, name, column.id_seconds)) {
                    column.texts_as_times = true;
                    result.sidecar.time_columns.push_back({c, name, *form});
                    type = double_t;
                } else {
                    type = category_t;
                    make_dictionary(std::move(entries), name, column, options, warn);
                }
                break;
            }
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
                        case dm_typed_stream_kind::maybe_time_texts:
                            if (column.texts_as_times) {
                                double value = kcf_missing_double;
                                if (column.valid(r)) {
                                    int32_t given;
                                    std::memcpy(&given, cell, 4);
                                    if (given < 0 ||
                                        static_cast<size_t>(given) >= column.id_seconds.size()) {
                                        throw dm_typed_stream_error(
                                            "a text's id lies outside its dictionary");
                                    }
                                    value = column.id_seconds[static_cast<size_t>(given)];
                                    if (std::isnan(value)) value = kcf_missing_double;
                                }
                                out->write_double(value);
                                break;
                            }
                            [[fallthrough]];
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
            if (result.columns[c].type != category_t) continue;
            result.category_nums[c] = columns[c].entries.size();
            dm_kcf_file_writer::write_dictionary(*out, columns[c].entries);
        }
        out->close();
        std::error_code size_error;
        result.sidecar.rows = result.row_num;
        result.sidecar.bytes = std::filesystem::file_size(kcf_path, size_error);
        if (size_error) result.sidecar.bytes = 0;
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
