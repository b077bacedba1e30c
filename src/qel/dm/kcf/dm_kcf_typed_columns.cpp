// dm_typed_columns_writer: typed columns in chunks -> a column file (see the header).
#include "qel/dm/kcf/dm_kcf_typed_columns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/kcf/dm_kcf_import_texts.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_shift_jis.h"

namespace qel::dm::kcf {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;

constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Rows between two progress reports: 262,144.
constexpr uint64_t kProgressRows = 1 << 18;

// Texts that may be times: their seconds and form when they are (see the header), nullopt when
// they stay texts.
std::optional<dm_iso_time_form> texts_as_times(const std::vector<std::string>& entries, bool forced,
                                               const std::string& name,
                                               std::vector<double>& seconds) {
    // Empty texts are skipped below and so keep NaN, which write_chunk later turns into a missing
    // cell.
    seconds.assign(entries.size(), std::numeric_limits<double>::quiet_NaN());
    // Each form with its count, in the order first seen (the CSV import's rule picks among them).
    std::vector<std::pair<dm_iso_time_form, size_t>> forms;
    bool all_round_trip = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty()) continue;
        dm_iso_time_form form;
        if (!parse_iso_time(entries[i], seconds[i], form)) {
            // A single text that is no time settles the matter for a column that was only guessed
            // to hold times. seconds is then partly filled, and the caller clears it.
            if (!forced) return std::nullopt;
            throw dm_typed_stream_error("column \"" + name + "\": \"" + entries[i] +
                                        "\" is not an ISO date or date-time");
        }
        all_round_trip = all_round_trip && round_trips(entries[i], seconds[i], form);
        auto known = std::find_if(forms.begin(), forms.end(),
                                  [&](const auto& f) { return f.first == form; });
        if (known != forms.end()) {
            ++known->second;
        } else {
            forms.emplace_back(std::move(form), 1);
        }
    }
    // Without any non-empty text there is nothing to guess from: a forced column becomes times in
    // the default form, a bare date, and any other stays text.
    if (forms.empty())
        return forced ? std::optional<dm_iso_time_form>(dm_iso_time_form{}) : std::nullopt;
    // A guess must lose nothing on export, so it needs one form throughout and texts that come
    // back unchanged. "2024-01-05" beside "2024-01-05T10:00" has two forms and stays text; when
    // forced, both become times and written_form picks the form with minutes.
    if (!forced && (forms.size() != 1 || !all_round_trip)) return std::nullopt;
    return written_form(forms);
}

// One bit per row, lowest bit first: row 10 is bit 2 of byte 1. A null bitmap means that no cell
// is missing.
bool is_valid(const unsigned char* validity, size_t row) {
    return validity == nullptr || (validity[row / 8] >> (row % 8) & 1);
}

template <class T>
T cell_at(const void* cells, size_t row) {
    // Copied with memcpy because the cells need not be aligned for T.
    T value;
    std::memcpy(&value, static_cast<const char*>(cells) + row * sizeof(T), sizeof(T));
    return value;
}

// Copies one column's cells into the chunk's rows (stride bytes apart), a missing cell as
// `missing`.
template <class T>
void spread(const dm_typed_cells& in, uint32_t rows, T missing, char* to, size_t stride) {
    // Without a bitmap the loop is spared the test for each row. The target is also written by
    // memcpy, since rows are packed: a double after one 4-byte column starts at offset 4.
    if (in.validity == nullptr) {
        for (uint32_t r = 0; r < rows; ++r, to += stride) {
            const T value = cell_at<T>(in.cells, r);
            std::memcpy(to, &value, sizeof(T));
        }
        return;
    }
    for (uint32_t r = 0; r < rows; ++r, to += stride) {
        const T value = is_valid(in.validity, r) ? cell_at<T>(in.cells, r) : missing;
        std::memcpy(to, &value, sizeof(T));
    }
}

}  // namespace

// How one column's cells become the file's.
struct dm_typed_columns_writer::column_out {
    enum class mode { ints, reals, text_times, categories } how = mode::ints;
    // Category columns: the given ids -> the file's ids, the file's entries, and the id of the
    // empty text (-1 until a missing cell needs it).
    std::vector<int32_t> ids;
    std::vector<std::string> entries;
    int32_t empty_id = -1;
    // Texts stored as times: the seconds of each given id (NaN: the empty text, missing).
    std::vector<double> id_seconds;
    size_t offset = 0;  // in a row of the file
};

dm_typed_columns_writer::dm_typed_columns_writer(uint64_t row_num, std::string kcf_path,
                                                 const dm_typed_stream_options& options)
    : row_num_(row_num),
      kcf_path_(std::move(kcf_path)),
      options_(options),
      warn_(result_.warnings),
      next_report_(kProgressRows) {
    if (row_num > kMaxRows) {
        throw dm_typed_stream_error("more rows than a column file can hold (2147483647)");
    }
    result_.row_num = static_cast<size_t>(row_num);
}

dm_typed_columns_writer::~dm_typed_columns_writer() {
    if (out_ && !finished_) {
        // Destroying the stream first lets it write its remaining buffer and close before the
        // partial file is removed. If open() failed, out_ is empty and whatever lies at the path
        // is left alone. The error code overload keeps the destructor from throwing.
        out_.reset();
        std::error_code ignored;
        std::filesystem::remove(kcf_path_, ignored);
    }
}

// The width of an incoming cell, not of the stored one: texts stored as times arrive as 4-byte ids
// but take 8 bytes in the file's row.
size_t dm_typed_columns_writer::cell_bytes(size_t c) const {
    return columns_[c].how == column_out::mode::reals ? 8 : 4;
}

// Columns must all be added before open(), which writes them into the header, and before the first
// chunk, which is laid out by row_bytes_. The given column is used up: its texts and name are
// moved out.
void dm_typed_columns_writer::add_column(dm_typed_column column) {
    const std::string& name = column.name;
    // The length 3 is given because a plain literal would end at its leading NUL and search for
    // nothing.
    if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        throw dm_typed_stream_error("column name \"" + name +
                                    "\" holds a line break or NUL, which a column file "
                                    "cannot hold");
    }
    if (!fits_code_page(name)) {
        warn_.add("column \"" + name +
                  "\": code page 932 cannot hold every character of the name; \"?\" stands "
                  "for them");
    }
    const auto index = static_cast<uint32_t>(columns_.size());
    column_out out;
    int type = int_t;
    // The entries as a category column's dictionary.
    const auto make_dictionary = [&] {
        // Equal texts share one entry, also when only replacing line breaks made them equal.
        // Entries "a", "b", "a" give ids 0, 1, 0 and the file's entries "a", "b"; ids always has
        // one element per given entry, so write_chunk can look up a given id directly.
        std::unordered_map<std::string, int32_t, text_hash, std::equal_to<>> positions;
        for (std::string& text : column.entries) {
            if (text.find('\0') != std::string::npos) {
                throw dm_typed_stream_error("column \"" + name + "\": NUL byte in a text");
            }
            if (text.find_first_of("\r\n") != std::string::npos) {
                if (!options_.newline_replacement) {
                    throw dm_typed_stream_error("column \"" + name +
                                                "\": line break inside a text, which a column "
                                                "file cannot hold");
                }
                text = replace_line_breaks(text, *options_.newline_replacement);
            }
            auto found = positions.find(text);
            if (found != positions.end()) {
                out.ids.push_back(found->second);
                continue;
            }
            const auto id = static_cast<int32_t>(out.entries.size());
            if (!fits_code_page(text)) {
                warn_.add("column \"" + name +
                          "\": code page 932 cannot hold every character of a text; \"?\" "
                          "stands for them");
            }
            // Remembered so that missing cells use the same entry; in the file a missing text and
            // an empty one are the same.
            if (text.empty()) out.empty_id = id;
            // The map takes its copy before the text is moved into entries; the other way round
            // the key would be a moved-from string.
            positions.emplace(text, id);
            out.entries.push_back(std::move(text));
            out.ids.push_back(id);
        }
        out.how = column_out::mode::categories;
        type = category_t;
    };
    switch (column.kind) {
        case dm_typed_stream_kind::int_cells:
            out.how = column_out::mode::ints;
            type = int_t;
            break;
        case dm_typed_stream_kind::time_cells:
            result_.sidecar.time_columns.push_back({index, name, column.form});
            out.how = column_out::mode::reals;
            type = double_t;
            break;
        case dm_typed_stream_kind::real_cells:
            out.how = column_out::mode::reals;
            type = double_t;
            break;
        case dm_typed_stream_kind::category_cells:
            make_dictionary();
            break;
        case dm_typed_stream_kind::maybe_time_texts:
            if (const auto form =
                    texts_as_times(column.entries, column.forced_time, name, out.id_seconds)) {
                result_.sidecar.time_columns.push_back({index, name, *form});
                out.how = column_out::mode::text_times;
                type = double_t;
            } else {
                // Drops what the failed attempt left behind. The entries were only read by it, so
                // they are still whole for the dictionary.
                out.id_seconds.clear();
                make_dictionary();
            }
            break;
    }
    // Offsets grow by stored width without padding: an int, a double and a category column lie at
    // 0, 4 and 12 in a row of 16 bytes.
    out.offset = row_bytes_;
    row_bytes_ += type == double_t ? 8 : 4;
    // name refers to column.name and must not be used after this move. Both lists grow together,
    // so one index serves for the column's type and its layout.
    result_.columns.push_back({std::move(column.name), type});
    columns_.push_back(std::move(out));
}

void dm_typed_columns_writer::open() {
    out_.emplace(kcf_path_, options_.opener);
    dm_kcf_file_writer::write_header(*out_, result_.columns, result_.row_num);
}

void dm_typed_columns_writer::write_chunk(uint32_t rows, const dm_typed_cells* cells) {
    // done_ never exceeds row_num_, so the unsigned subtraction cannot wrap. cells must hold one
    // element per column, in the order they were added.
    if (rows > row_num_ - done_) throw dm_typed_stream_error("more rows than the header counts");
    rows_.resize(size_t(rows) * row_bytes_);
    for (size_t c = 0; c < columns_.size(); ++c) {
        column_out& column = columns_[c];
        const dm_typed_cells& in = cells[c];
        char* to = rows_.data() + column.offset;
        switch (column.how) {
            case column_out::mode::ints:
                spread<int32_t>(in, rows, kcf_missing_int, to, row_bytes_);
                break;
            case column_out::mode::reals:
                spread<double>(in, rows, kcf_missing_double, to, row_bytes_);
                break;
            case column_out::mode::text_times:
                for (uint32_t r = 0; r < rows; ++r, to += row_bytes_) {
                    double value = kcf_missing_double;
                    if (is_valid(in.validity, r)) {
                        const auto given = cell_at<int32_t>(in.cells, r);
                        // Ids are checked only for cells that are present; the id under a missing
                        // cell is never looked at. Rows go to the file after all columns are
                        // filled, so a bad id leaves nothing of this chunk written.
                        if (given < 0 || static_cast<size_t>(given) >= column.id_seconds.size()) {
                            throw dm_typed_stream_error("a text's id lies outside its dictionary");
                        }
                        value = column.id_seconds[static_cast<size_t>(given)];
                        if (std::isnan(value)) value = kcf_missing_double;
                    }
                    std::memcpy(to, &value, 8);
                }
                break;
            case column_out::mode::categories:
                for (uint32_t r = 0; r < rows; ++r, to += row_bytes_) {
                    int32_t id;
                    if (is_valid(in.validity, r)) {
                        const auto given = cell_at<int32_t>(in.cells, r);
                        if (given < 0 || static_cast<size_t>(given) >= column.ids.size()) {
                            throw dm_typed_stream_error("a text's id lies outside its dictionary");
                        }
                        id = column.ids[static_cast<size_t>(given)];
                    } else {
                        // The first missing cell adds an empty text if the column has none: with
                        // entries "a", "b" it gets id 2. This can happen as late as the last chunk
                        // because dictionaries are written only by finish().
                        if (column.empty_id < 0) {
                            column.empty_id = static_cast<int32_t>(column.entries.size());
                            column.entries.emplace_back();
                        }
                        id = column.empty_id;
                    }
                    std::memcpy(to, &id, 4);
                }
                break;
        }
    }
    out_->write(rows_.data(), rows_.size());
    done_ += rows;
    if (options_.progress && done_ >= next_report_) {
        // Counted from the rows done, not from the last threshold. Chunks of 100,000 rows report
        // at 300,000, set the next threshold to 562,144 and report again at 600,000.
        next_report_ = done_ + kProgressRows;
        options_.progress(done_, row_num_);
    }
}

// To be called once, after the last chunk, as the result is moved out. The closing progress report
// comes even for tables too small to have reached a threshold.
dm_typed_stream_result dm_typed_columns_writer::finish() {
    if (done_ != row_num_) throw dm_typed_stream_error("fewer rows than the header counts");
    if (options_.progress) options_.progress(done_, row_num_);
    result_.category_nums.assign(columns_.size(), 0);
    // Dictionaries follow the rows in column order. Texts stored as times have type double_t, so
    // they get no dictionary and a count of 0.
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (result_.columns[c].type != category_t) continue;
        result_.category_nums[c] = columns_[c].entries.size();
        dm_kcf_file_writer::write_dictionary(*out_, columns_[c].entries);
    }
    // Closed before the size is taken, since bytes still in the buffer would not be counted and
    // check_kcf_sidecar would later find another size.
    out_->close();
    std::error_code size_error;
    result_.sidecar.rows = result_.row_num;
    result_.sidecar.bytes = std::filesystem::file_size(kcf_path_, size_error);
    if (size_error) result_.sidecar.bytes = 0;
    warn_.finish();
    // Set last, so that a failure in any step above still makes the destructor remove the file.
    finished_ = true;
    return std::move(result_);
}

}  // namespace qel::dm::kcf
