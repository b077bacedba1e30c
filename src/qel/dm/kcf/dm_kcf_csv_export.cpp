/*
 * Writes a column file as CSV: a header line of column names, then one line per row. Rows are read
 * in runs of 4096, column by column into buffers sized once, and then put together row by row in
 * one reused line. Missing integers and reals become empty fields, category ids are looked up in a
 * dictionary copied at the start, and reals with a time form from the sidecar are written as time
 * text where possible. The stream is checked after each run and again after the final flush.
 */
#include "qel/dm/kcf/dm_kcf_csv_export.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::kcf {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;

// Rows read per bulk call; a few pages of each column at a time.
constexpr size_t kRunRows = 4096;
// 1048576 rows are 256 runs of 4096, so a report falls on the end of a run.
constexpr uint64_t kProgressRows = 1 << 20;

void append_decimal(std::string& line, int64_t value) {
    // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run
    // out of room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, result.ptr);
}

// The values of one column for the current run of rows.
struct column_run {
    int type = 0;
    std::vector<int64_t> integers;
    std::vector<double> reals;
    std::vector<int32_t> ids;
    std::vector<uint8_t> present;
    std::vector<std::string> dictionary;
    const dm_iso_time_form* time_form = nullptr;  // a time column's
};

}  // namespace

// The text say "hi" becomes "say ""hi""". Blanks at either end are quoted because some CSV readers
// trim bare fields. An empty text gets no quotes and so looks the same as a missing number.
void append_csv_field(std::string& line, std::string_view text) {
    // A leading byte-order mark would be taken for the file's own when the field opens the file.
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                          text.back() == ' ' || text.back() == '\t')) ||
                       text.starts_with("\xEF\xBB\xBF");
    if (!quote) {
        line.append(text);
        return;
    }
    line += '"';
    for (char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

void append_csv_real(std::string& line, double value) {
    if (std::isnan(value)) {
        // to_chars can put a minus sign before a NaN; here they all share one spelling.
        line += "NaN";
        return;
    }
    char digits[32];
    // Gives the shortest text that reads back as the same value, at most 24 characters, as in
    // -1.7976931348623157e+308.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const std::string_view text(digits, static_cast<size_t>(result.ptr - digits));
    line.append(text);
    // A finite whole value such as 3 comes out of to_chars as 3 and becomes 3.0; 0.5 and 1e+30
    // already show that they are reals.
    if (text.find_first_of(".e") == std::string_view::npos) line += ".0";
}

void export_csv(const std::string& kcf_path, std::ostream& out,
                const std::function<void(uint64_t done, uint64_t total)>& progress) {
    dm_kcf_file file(kcf_path);
    const std::optional<dm_kcf_sidecar> sidecar = read_kcf_sidecar(kcf_path);
    if (sidecar) {
        try {
            // Done before the first byte goes out, so a sidecar that does not match the file
            // leaves no partial CSV. The rethrow puts the sidecar's path before the message.
            check_kcf_sidecar(*sidecar, file);
        } catch (const dm_kcf_sidecar_error& e) {
            throw dm_kcf_sidecar_error(kcf_sidecar_path(kcf_path) + ": " + e.what());
        }
    }
    const size_t column_num = file.get_column_num();
    const size_t row_num = file.get_row_num();

    std::string line;
    std::string time_text;
    std::vector<column_run> runs(column_num);
    for (size_t col = 0; col < column_num; ++col) {
        std::string name;
        file.get_column_name(col, name);
        if (col > 0) line += ',';
        append_csv_field(line, name);
        column_run& run = runs[col];
        run.type = file.get_column_type(col);
        run.present.resize(kRunRows);
        switch (run.type) {
            case int_t:
                run.integers.resize(kRunRows);
                break;
            case double_t:
                run.reals.resize(kRunRows);
                if (sidecar) {
                    const dm_kcf_time_column* time = sidecar->time_column(col);
                    if (time != nullptr) run.time_form = &time->form;
                }
                break;
            case category_t: {
                run.ids.resize(kRunRows);
                const size_t entries = file.get_category_num(col);
                run.dictionary.resize(entries);
                for (size_t id = 0; id < entries; ++id) {
                    file.get_category_id_value(col, static_cast<int>(id), run.dictionary[id]);
                }
                break;
            }
            // A column of another type keeps its place: its name is in the header and its cells
            // stay empty, so the fields of the other columns do not shift.
            default:
                break;
        }
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));

    uint64_t next_report = kProgressRows;
    for (size_t first = 0; first < row_num; first += kRunRows) {
        // 10000 rows give runs of 4096, 4096 and 1808. The buffers keep their full size, so
        // entries from count on must not be used.
        const size_t count = std::min(kRunRows, row_num - first);
        for (size_t col = 0; col < column_num; ++col) {
            column_run& run = runs[col];
            switch (run.type) {
                case int_t:
                    file.read_int64_run(col, first, count, run.integers.data(), run.present.data());
                    break;
                case double_t:
                    file.read_double_run(col, first, count, run.reals.data(), run.present.data());
                    break;
                case category_t:
                    file.read_category_id_run(col, first, count, run.ids.data());
                    break;
                default:
                    break;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            line.clear();
            for (size_t col = 0; col < column_num; ++col) {
                const column_run& run = runs[col];
                if (col > 0) line += ',';
                switch (run.type) {
                    case int_t:
                        if (run.present[i]) append_decimal(line, run.integers[i]);
                        break;
                    case double_t:
                        if (!run.present[i]) break;
                        // A value no time text can show (edited by hand) is written as a number.
                        if (run.time_form != nullptr &&
                            format_iso_time(run.reals[i], *run.time_form, time_text)) {
                            line += time_text;
                        } else {
                            append_csv_real(line, run.reals[i]);
                        }
                        break;
                    case category_t:
                        // The reader has checked every id against its dictionary.
                        append_csv_field(line, run.dictionary[static_cast<size_t>(run.ids[i])]);
                        break;
                    default:
                        break;
                }
            }
            line += '\n';
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
        // 3000000 rows report at 1048576 and 2097152 but not at the end, and fewer than 1048576
        // rows report nothing, so a caller cannot wait for done to reach total.
        if (progress && first + count >= next_report) {
            next_report += kProgressRows;
            progress(first + count, row_num);
        }
        // Stops reading once the output has failed; the check after the loop throws.
        if (!out) break;
    }
    // Pushes out buffered text first, so that a write error that shows only now is still caught.
    out.flush();
    if (!out) {
        throw util::dm_exception(util::DM_SYS_FAILED_CREATING_FILE, "the CSV output failed");
    }
}

}  // namespace qel::dm::kcf
