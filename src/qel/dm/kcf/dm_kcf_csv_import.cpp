/*
 * Reads the CSV file twice and streams it into a column file, whose header needs the types and the
 * row count before the first cell. Pass 1 checks the cells and narrows a column_state per column;
 * from these come the column headers and the time columns of the sidecar. Pass 2 parses the cells
 * again with the same functions, writes them row by row and gathers the category texts, whose
 * dictionaries follow the last row. Both passes must see the same records: a difference in shape
 * or type ends the import through fail_changed, and the catch block removes the partial output.
 */
#include "qel/dm/kcf/dm_kcf_csv_import.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_map>

#include "qel/dm/kcf/dm_csv_reader.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/kcf/dm_kcf_import_texts.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_shift_jis.h"
#include "qel/dm/volatile_data/dm_volatile_column.h"

namespace qel::dm::kcf {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;
using table::timestamp_t;

// 4 << 20 is 4194304 bytes, so a progress callback comes at most about once per 4 MiB read, apart
// from the closing one.
constexpr uint64_t kProgressStep = 4 << 20;
// 2147483647 rows; pass 1 stops at the first row beyond it, before an output file exists.
constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Strips spaces and tabs only. A line break inside a quoted cell stays, so such a cell fails the
// number parsers instead of passing as a number.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reports progress in steps of kProgressStep bytes.
class progress_meter {
  public:
    // Keeps a reference to options, which must therefore outlive the meter.
    progress_meter(const dm_csv_import_options& options, int pass, uint64_t total)
        : options_(options), pass_(pass), total_(total) {}
    void update(uint64_t done) {
        if (!options_.progress || done < next_) return;
        // The next threshold counts from the bytes actually reached, so one long record causes one
        // call, not several. With done = 5000000 the next report waits for 9194304.
        next_ = done + kProgressStep;
        options_.progress(pass_, done, total_);
    }
    void finish(uint64_t done) {
        // Reports whatever the threshold says, so that a small input, which never reaches the
        // first step, still gets one call per pass.
        if (options_.progress) options_.progress(pass_, done, total_);
    }

  private:
    const dm_csv_import_options& options_;
    int pass_;
    uint64_t total_;
    uint64_t next_ = kProgressStep;
};

void open_input(const std::string& path, std::ifstream& in) {
    // Binary mode keeps CR LF pairs and byte counts as they are in the file, so the bytes consumed
    // can be compared with the file size.
    in.open(path, std::ios::binary);
    if (!in) {
        throw util::dm_exception(util::DM_SYS_FAILED_READING_FILE, "filename=" + path);
    }
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Texts end at a line feed or NUL in column files.
void check_text(const dm_csv_reader& reader, size_t column, std::string_view text,
                bool line_breaks_allowed) {
    // A NUL is refused even when line breaks may be replaced, because the replacement covers CR
    // and LF only. Columns count from 0 here and from 1 in the errors.
    if (text.find('\0') != std::string_view::npos) {
        throw dm_csv_error(reader.field_line(column), column + 1, "NUL byte in a text");
    }
    if (!line_breaks_allowed && holds_line_break(text)) {
        throw dm_csv_error(reader.field_line(column), column + 1,
                           "line break inside a text, which a column file cannot hold");
    }
}

// What pass 1 knows of one column. forced is 0 for a column whose type is to be inferred; its
// three flags start true and, once cleared by a cell, stay false, so the order of the rows does
// not change the outcome. A forced column leaves the flags alone.
struct column_state {
    int forced = 0;
    bool int_ok = true;
    bool real_ok = true;
    bool time_ok = true;
    // The forms of the time texts so far, with their counts (one, unless forced).
    std::vector<std::pair<dm_iso_time_form, size_t>> forms;
    bool is_time() const {
        // Both time_ok and forms are needed: a form noted from an early cell stays in the list
        // after a later cell has cleared time_ok. A column without values keeps int_ok and so is
        // not a time.
        return forced == timestamp_t ||
               (forced == 0 && !int_ok && !real_ok && time_ok && forms.size() == 1);
    }
    // What the column file holds.
    int type() const {
        if (is_time()) return double_t;
        // The narrowest type wins: cells 3 and 2.5 leave int_ok false and real_ok true, which
        // gives double_t.
        return forced != 0 ? forced : int_ok ? int_t : real_ok ? double_t : category_t;
    }
};

// Notes a non-empty cell of a column that may be a time; false when the cell is not a time text.
// A forced column takes every form and a fraction the double cannot hold (with a warning); an
// inferred one stops being a time at a second form or such a fraction.
bool note_time_cell(column_state& state, std::string_view cell, const std::string& where,
                    dm_import_warnings& warn) {
    double seconds = 0;
    dm_iso_time_form form;
    if (!parse_iso_time(cell, seconds, form)) return false;
    const bool forced = state.forced == timestamp_t;
    if (!round_trips(cell, seconds, form)) {
        // Refusing here makes the caller clear time_ok, which keeps the texts unchanged as
        // categories.
        if (!forced) return false;
        warn.add(where + ": the fraction is finer than seconds as a double hold at that date; " +
                 "it is rounded");
    }
    for (auto& [known, count] : state.forms) {
        if (known == form) {
            ++count;
            return true;
        }
    }
    // An inferred column already has its single form, and this one differs. A forced column goes
    // on and collects the form, so its list can grow beyond one.
    if (!forced && !state.forms.empty()) return false;
    state.forms.emplace_back(std::move(form), 1);
    return true;
}

// The texts of one category column. A text's id is its index in entries, so entries may only be
// appended to; ids finds the id by a string_view without building a string for each cell.
struct category_dictionary {
    std::unordered_map<std::string, int, text_hash, std::equal_to<>> ids;
    std::vector<std::string> entries;
};

// Reads a data record with the header's field count; false at the end of the input.
bool next_data_record(dm_csv_reader& reader, size_t column_num) {
    while (reader.next()) {
        // With several columns a line without bytes is skipped, while in a one-column file it is a
        // row with a missing value. Both passes go through this function and so count the same
        // rows.
        if (reader.is_blank() && column_num > 1) continue;
        if (reader.field_count() != column_num) {
            const size_t found = reader.field_count();
            // The error points at the last field present or the first one too many: with 3 columns
            // expected, 2 fields found give column 2, and 5 found give column 4.
            throw dm_csv_error(reader.record_line(), std::min(found, column_num + 1),
                               "expected " + std::to_string(column_num) + " fields, found " +
                                   std::to_string(found));
        }
        return true;
    }
    return false;
}

std::string cell_place(const dm_csv_reader& reader, size_t column) {
    return "line " + std::to_string(reader.field_line(column)) + ", column " +
           std::to_string(column + 1);
}

// Pass 2 calls this when a record contradicts pass 1, since data that pass 1 accepted can only
// fail now if the file differs. Column 0 means that no single field is to blame.
[[noreturn]] void fail_changed(const dm_csv_reader& reader) {
    throw dm_csv_error(reader.record_line(), 0, "the input changed while it was read");
}

}  // namespace

// Pass 1 uses this to decide on the type and pass 2 to get the value, so both agree on what an
// integer is. out is written only on success.
bool parse_csv_int(std::string_view cell, int32_t& out) {
    std::string_view text = trim_blanks(cell);
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const size_t digits_from = text.front() == '-' ? 1 : 0;
    if (digits_from == text.size()) return false;
    // The whole cell must be digits after the sign: "12.0" and "1e3" are refused here and can
    // still make the column real.
    for (size_t i = digits_from; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
    }
    int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // More digits than 64 bits can hold end here as out of range; the check below then narrows the
    // value to 32 bits.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    // The smallest 32-bit value is the file's missing integer, not a value.
    if (value <= kcf_missing_int || value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool parse_csv_real(std::string_view cell, double& out) {
    std::string_view text = trim_blanks(cell);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Only decimal forms: from_chars also takes "inf" and "nan", which are no numbers here.
    const size_t first = !text.empty() && text.front() == '-' ? 1 : 0;
    // The first character after a minus sign must be a digit or a point, so ".5" and "-2" go on to
    // from_chars while "-" alone is refused.
    if (text.size() <= first || !(is_digit(text[first]) || text[first] == '.')) return false;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing ptr with the end refuses trailing characters: "1.5kg" parses as 1.5 but stops at
    // the k. A value too large for a double, such as 1e400, fails through ec.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

// Words are matched exactly, in lower case. timestamp_t serves as a request in forced_types; the
// column itself is then written as double_t.
std::optional<int> parse_csv_type_word(std::string_view word) {
    if (word == "int" || word == "integer") return int_t;
    if (word == "real" || word == "double") return double_t;
    if (word == "category") return category_t;
    if (word == "time") return timestamp_t;
    return std::nullopt;
}

dm_csv_import_result import_csv(const std::string& csv_path, const std::string& kcf_path,
                                const dm_csv_import_options& options) {
    std::error_code same_error;
    // Writing would destroy the input before pass 2 has read it, and the cleanup after an error
    // would delete it. The comparison is by file, so two different paths to one file are caught
    // too. An output that does not exist yet is not equivalent.
    if (std::filesystem::equivalent(csv_path, kcf_path, same_error)) {
        throw std::runtime_error("the output file is the input file: " + kcf_path);
    }
    std::error_code size_error;
    // This overload does not throw; an input that is missing is reported by open_input below.
    const uint64_t total = std::filesystem::file_size(csv_path, size_error);
    dm_csv_import_result result;
    dm_import_warnings warn(result.warnings);

    // Pass 1: the header, the types and the row count; every cell is checked here, so that the
    // second pass cannot fail on the data.
    std::vector<column_state> states;
    std::vector<std::string> names;
    {
        std::ifstream in;
        open_input(csv_path, in);
        dm_csv_reader reader(in);
        if (!reader.next()) throw dm_csv_error(1, 0, "no header row");
        if (reader.is_blank()) throw dm_csv_error(1, 0, "empty header row");
        for (size_t i = 0; i < reader.field_count(); ++i) {
            // Line breaks in names are refused even with newline_replacement set, because that
            // option applies to category texts alone.
            check_text(reader, i, reader.field(i), false);
            names.emplace_back(reader.field(i));
            if (!fits_code_page(names.back())) {
                warn.add("line 1, column " + std::to_string(i + 1) +
                         ": code page 932 cannot hold every character of the name; \"?\" stands "
                         "for them");
            }
        }
        states.resize(names.size());
        for (const auto& [name, type] : options.forced_types) {
            bool found = false;
            // The loop does not stop at the first match: columns that share a name all get the
            // forced type. A name matching no column is an error, so a misspelt one cannot go
            // unnoticed.
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) states[i].forced = type, found = true;
            }
            if (!found) throw std::runtime_error("no column named \"" + name + "\" in the header");
        }

        progress_meter meter(options, 1, total);
        const bool line_breaks_allowed = options.newline_replacement.has_value();
        while (next_data_record(reader, names.size())) {
            if (++result.row_num > kMaxRows) {
                throw dm_csv_error(reader.record_line(), 0,
                                   "more rows than a column file can hold (2147483647)");
            }
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string_view cell = reader.field(i);
                // An empty cell fits whatever type the column has, so it has no say in the
                // inference.
                if (cell.empty()) continue;
                column_state& state = states[i];
                int32_t int_value;
                double real_value;
                switch (state.forced) {
                    case int_t:
                        if (!parse_csv_int(cell, int_value)) {
                            throw dm_csv_error(reader.field_line(i), i + 1,
                                               "not an integer in -2147483647..2147483647");
                        }
                        break;
                    case double_t:
                        if (!parse_csv_real(cell, real_value)) {
                            throw dm_csv_error(reader.field_line(i), i + 1, "not a real number");
                        }
                        break;
                    case category_t:
                        check_text(reader, i, cell, line_breaks_allowed);
                        break;
                    case timestamp_t:
                        if (!note_time_cell(state, cell, cell_place(reader, i), warn)) {
                            throw dm_csv_error(reader.field_line(i), i + 1,
                                               "not a date or date-time "
                                               "(YYYY-MM-DD[Thh:mm[:ss[.f]]][Z|+hh:mm])");
                        }
                        break;
                    default:
                        // real_ok is first tested when int_ok falls; the integers accepted before
                        // are valid reals too, so no earlier cell needs another look. Times are
                        // tested independently of the numbers.
                        if (state.int_ok && !parse_csv_int(cell, int_value)) state.int_ok = false;
                        if (!state.int_ok && state.real_ok && !parse_csv_real(cell, real_value)) {
                            state.real_ok = false;
                        }
                        if (state.time_ok &&
                            !note_time_cell(state, cell, cell_place(reader, i), warn)) {
                            state.time_ok = false;
                        }
                        // A cell is checked as text once the column can only be a category. Cells
                        // that skipped the check were accepted as a number or a time.
                        if (!state.real_ok && !state.time_ok) {
                            check_text(reader, i, cell, line_breaks_allowed);
                        }
                        break;
                }
            }
            meter.update(reader.bytes_consumed());
        }
        meter.finish(reader.bytes_consumed());
    }

    for (size_t i = 0; i < names.size(); ++i) {
        result.columns.push_back({names[i], states[i].type()});
        if (!states[i].is_time()) continue;
        // The column header says double_t, so the sidecar entry is what marks the column as a
        // time. Its index counts from 0, the warning's column from 1.
        result.sidecar.time_columns.push_back({i, names[i], written_form(states[i].forms)});
        if (states[i].forms.size() > 1) {
            warn.add("column " + std::to_string(i + 1) + " (" + names[i] +
                     "): " + std::to_string(states[i].forms.size()) +
                     " forms of time texts; export writes them all as " +
                     describe_form(result.sidecar.time_columns.back().form));
        }
    }
    std::vector<category_dictionary> dictionaries(names.size());

    // Pass 2: the cells, straight into the file.
    std::optional<dm_kcf_ostream> out;
    try {
        std::ifstream in;
        open_input(csv_path, in);
        dm_csv_reader reader(in);
        // The header is read again to step over it; the names come from pass 1, and only their
        // number is compared.
        if (!reader.next() || reader.field_count() != names.size()) fail_changed(reader);

        // Created only after the input has been opened again and its header matched, so a failure
        // up to here leaves an existing output file alone.
        out.emplace(kcf_path, options.opener);
        dm_kcf_file_writer::write_header(*out, result.columns, result.row_num);
        progress_meter meter(options, 2, total);
        size_t rows = 0;
        std::string replaced;
        while (next_data_record(reader, names.size())) {
            // Tested before any cell is written, so the file never gets more rows than its header
            // announces; the check after the loop catches too few.
            if (++rows > result.row_num) fail_changed(reader);
            for (size_t i = 0; i < names.size(); ++i) {
                const std::string_view cell = reader.field(i);
                switch (result.columns[i].type) {
                    case int_t: {
                        int32_t value = 0;
                        if (cell.empty()) {
                            dm_kcf_file_writer::write_int_cell(
                                *out, volatile_data::dm_volatile_column::kMissingInt);
                        } else if (parse_csv_int(cell, value)) {
                            dm_kcf_file_writer::write_int_cell(*out, value);
                        } else {
                            fail_changed(reader);
                        }
                        break;
                    }
                    case double_t: {
                        double value = 0;
                        dm_iso_time_form form;
                        if (cell.empty()) {
                            // Missing reals and missing times share this marker, since a time
                            // column is stored as doubles.
                            dm_kcf_file_writer::write_double_cell(*out, kcf_missing_double);
                        } else if (states[i].is_time() ? parse_iso_time(cell, value, form)
                                                       : parse_csv_real(cell, value)) {
                            dm_kcf_file_writer::write_double_cell(*out, value);
                        } else {
                            fail_changed(reader);
                        }
                        break;
                    }
                    default: {
                        std::string_view text = cell;
                        if (options.newline_replacement && holds_line_break(text)) {
                            replaced = replace_line_breaks(text, *options.newline_replacement);
                            // text now views replaced, which is declared outside the loops and so
                            // lives until the cell has been handled.
                            text = replaced;
                        }
                        category_dictionary& dictionary = dictionaries[i];
                        auto found = dictionary.ids.find(text);
                        int id;
                        if (found != dictionary.ids.end()) {
                            id = found->second;
                        } else {
                            // Ids follow first appearance: the cells a, b, a get 0, 1, 0. An empty
                            // cell is a text like any other and takes an id of its own.
                            id = static_cast<int>(dictionary.entries.size());
                            dictionary.entries.emplace_back(text);
                            dictionary.ids.emplace(dictionary.entries.back(), id);
                            // Tested only when a text is new, so a text repeated in many rows
                            // gives one warning, with the line where it first occurs.
                            if (!fits_code_page(dictionary.entries.back())) {
                                warn.add("line " + std::to_string(reader.field_line(i)) +
                                         ", column " + std::to_string(i + 1) +
                                         ": code page 932 cannot hold every character of the "
                                         "text; \"?\" stands for them");
                            }
                        }
                        dm_kcf_file_writer::write_category_cell(*out, id);
                        break;
                    }
                }
            }
            meter.update(reader.bytes_consumed());
        }
        if (rows != result.row_num) fail_changed(reader);
        meter.finish(reader.bytes_consumed());

        result.category_nums.assign(names.size(), 0);
        for (size_t i = 0; i < names.size(); ++i) {
            if (result.columns[i].type != category_t) continue;
            // The map holds a second copy of the column's texts and is not needed once the cells
            // are written.
            dictionaries[i].ids.clear();
            result.category_nums[i] = dictionaries[i].entries.size();
            dm_kcf_file_writer::write_dictionary(*out, dictionaries[i].entries);
        }
        // Closed before the file is opened again below, which reads back the finished file.
        out->close();
        if (!result.sidecar.time_columns.empty()) {
            // The names as the column file reads them back (code page 932), and the file's size:
            // what a reader checks the metadata against.
            const dm_kcf_file written(kcf_path);
            result.sidecar.rows = written.get_row_num();
            result.sidecar.bytes = written.get_meta_info().get_file_size();
            for (dm_kcf_time_column& column : result.sidecar.time_columns) {
                written.get_column_name(column.index, column.name);
            }
        }
    } catch (...) {
        // An empty out means that no output was opened, so nothing is removed. Otherwise the
        // stream is destroyed first, because some platforms cannot delete an open file; a failed
        // removal is ignored so that the original exception reaches the caller.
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
