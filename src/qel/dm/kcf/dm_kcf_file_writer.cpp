/*
 * Writes an in-memory table out as one column file, the layout that dm_kcf_file_meta_info parses
 * when a file is opened. The write method first walks the columns to check types, names,
 * dictionary texts and lengths, and only then constructs the output stream. Header, cells and
 * category dictionaries follow in that fixed order, because a reader finds the later parts by
 * adding up the sizes of the earlier ones. The static checks and part writers keep no state
 * between calls; file_bytes repeats the same layout as arithmetic, so a layout change has to be
 * made in both places.
 */
#include "qel/dm/kcf/dm_kcf_file_writer.h"

#include <algorithm>
#include <limits>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::kcf {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;
using volatile_data::dm_volatile_column;

// Counts are stored as int32 and the header reader refuses negative ones: 2147483648 rows would be
// cast to -2147483648.
constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Texts end at the first line feed or NUL when read back, so neither may occur inside one.
bool holds_terminator(std::string_view text) {
    // The length 2 is passed explicitly because one of the two characters is NUL, which would
    // otherwise end the view early.
    constexpr char terminators[] = {kcf_text_end, kcf_text_end_alt};
    return text.find_first_of(std::string_view(terminators, 2)) != std::string_view::npos;
}

void end_text(dm_kcf_ostream& out) {
    out.write_text(std::string_view(&kcf_text_end, 1));
}

void check_count(size_t count, const char* what) {
    if (count > kMaxCount) {
        throw util::dm_exception(util::DM_SYS_FAILED_CREATING_FILE,
                                 std::string("too many ") + what + "=" + std::to_string(count));
    }
}

}  // namespace

dm_kcf_file_writer::dm_kcf_file_writer() = default;

dm_kcf_file_writer::dm_kcf_file_writer(dm_kcf_file_opener opener) : m_opener(std::move(opener)) {}

dm_kcf_file_writer::~dm_kcf_file_writer() = default;

// Code 0 from kcf_type_code means the type has no form in the file. The write method also calls
// this for the exception alone, ignoring the result.
int32_t dm_kcf_file_writer::file_type_code(int column_type) {
    const int code = kcf_type_code(static_cast<table::dm_column_type_t>(column_type));
    if (code == 0) {
        DM_LOG(error) << "invalid column type:" << column_type;
        throw util::dm_exception(util::DM_RPC_COLUMN_TYPE_IS_INVALID,
                                 "column type=" + std::to_string(column_type));
    }
    return code;
}

void dm_kcf_file_writer::check_column_name(std::string_view name) {
    if (holds_terminator(name)) {
        throw util::dm_exception(util::DM_RPC_COLUMN_NAME_IS_INVALID,
                                 "column name with a line feed or NUL byte");
    }
}

void dm_kcf_file_writer::check_category_text(std::string_view column_name, std::string_view text) {
    if (holds_terminator(text)) {
        throw util::dm_exception(
            util::DM_SYS_FAILED_CREATING_FILE,
            "category text with a line feed or NUL byte column_name=" + std::string(column_name));
    }
}

void dm_kcf_file_writer::write_header(dm_kcf_ostream& out,
                                      const std::vector<column_header>& columns, size_t row_num) {
    // Both limits are tested before the casts below, which would otherwise change the value
    // silently.
    check_count(columns.size(), "columns column_num");
    check_count(row_num, "rows row_num");
    out.write_int32(static_cast<int32_t>(columns.size()));
    out.write_int32(static_cast<int32_t>(row_num));
    // Type codes have a fixed size and sit together before the first name, so the reader can
    // compute the position of code i directly. Merging the two loops would break that.
    for (const auto& column : columns) out.write_int32(file_type_code(column.type));
    for (const auto& column : columns) {
        out.write_text(column.name);
        end_text(out);
    }
    out.write(row_format_word, row_format_word_size);
}

// Entries {"red", "blue"} become "2\n0,red\n1,blue\n". The id is the position in the vector, the
// same number the category cells hold, so entries must not be reordered or skipped.
void dm_kcf_file_writer::write_dictionary(dm_kcf_ostream& out,
                                          const std::vector<std::string>& entries) {
    out.write_decimal(static_cast<int64_t>(entries.size()));
    end_text(out);
    for (size_t id = 0; id < entries.size(); ++id) {
        out.write_decimal(static_cast<int64_t>(id));
        out.write_text(std::string_view(&kcf_dictionary_separator, 1));
        out.write_text(entries[id]);
        end_text(out);
    }
}

void dm_kcf_file_writer::write(const std::string& path,
                               const volatile_data::dm_volatile_table& table) const {
    write(path.c_str(), table);
}

void dm_kcf_file_writer::write(const char* path,
                               const volatile_data::dm_volatile_table& table) const {
    if (path == nullptr) {
        throw util::dm_exception(util::DM_SYS_FAILED_CREATING_FILE, "filename is null");
    }
    DM_LOG(trace) << ">>>dm_kcf_file_writer::write(" << path << ")";

    const size_t column_num = table.get_column_num();
    const size_t row_num = table.get_row_num();
    std::vector<column_header> headers;
    std::vector<const dm_volatile_column*> columns;
    headers.reserve(column_num);
    columns.reserve(column_num);
    // Rows that every column holds; beyond it the first short column ends the write.
    size_t complete_rows = row_num;
    for (size_t i = 0; i < column_num; ++i) {
        const dm_volatile_column* column = table.get_column(i);
        // Called only for its exception, so an unsupported type is refused before the stream
        // exists.
        file_type_code(column->get_type());
        check_column_name(column->get_name());
        if (column->get_type() == category_t) {
            for (const auto& text : column->dictionary())
                check_category_text(column->get_name(), text);
        }
        complete_rows = std::min(complete_rows, column->get_row_num());
        headers.push_back({column->get_name(), column->get_type()});
        columns.push_back(column);
    }
    // With 5 table rows and columns of 5 and 3 rows, complete_rows is 3 and the message names
    // row_index=3, the first row that lacks a cell. Columns longer than the table pass, and their
    // extra rows are not written.
    if (complete_rows < row_num) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "out of range row_index=" + std::to_string(complete_rows));
    }

    dm_kcf_ostream out(path, m_opener);
    write_header(out, headers, row_num);
    // Cells go out record by record, in the column order of the header. The reader derives each
    // column's offset within a record by summing cell sizes in that order. The length check above
    // is what permits indexing by row here.
    for (size_t row = 0; row < row_num; ++row) {
        for (const dm_volatile_column* column : columns) {
            switch (column->get_type()) {
                case int_t:
                    write_int_cell(out, column->integers()[row]);
                    break;
                case double_t: {
                    // The in-memory marker for a missing value is swapped for the file's own; the
                    // match is exact, so other values pass unchanged.
                    const double value = column->reals()[row];
                    write_double_cell(out, value == dm_volatile_column::kMissingDouble
                                               ? kcf_missing_double
                                               : value);
                    break;
                }
                case category_t:
                    write_category_cell(out, column->ids()[row]);
                    break;
                // Reached only by a type that has a file code but no cell writer in this switch; a
                // newly supported type needs a case here too.
                default:
                    throw util::dm_exception(
                        util::DM_SYS_UNKNOWN_ERROR,
                        "unsupported value type=" + std::to_string(column->get_type()));
            }
        }
    }
    // Dictionaries follow the last record in column order. The header stores no position for them:
    // the reader takes the row offset plus rows times record size as the start of the first.
    for (const dm_volatile_column* column : columns) {
        if (column->get_type() == category_t) write_dictionary(out, column->dictionary());
    }
    // An exception thrown above skips this call and leaves only the stream's destructor to run.
    out.close();
    DM_LOG(trace) << "<<<dm_kcf_file_writer::write(" << path << ")";
}

uint64_t dm_kcf_file_writer::file_bytes(const volatile_data::dm_volatile_table& data) {
    // As write lays the file out: counts, type codes, names, the row-format word, the cells, the
    // dictionaries ("<n>\n", then "<id>,<text>\n" per entry). Texts beyond ASCII shrink or keep
    // their size in code page 932, so their UTF-8 length is an upper bound.
    const uint64_t rows = data.get_row_num();
    uint64_t bytes = kcf_header_count_size + row_format_word_size;
    for (size_t i = 0; i < data.get_column_num(); ++i) {
        const volatile_data::dm_volatile_column* column = data.get_column(i);
        bytes += kcf_type_code_size + column->get_name().size() + 1;
        // Category cells hold ids and are counted at the integer cell size.
        bytes += rows *
                 (column->get_type() == table::double_t ? kcf_double_cell_size : kcf_int_cell_size);
        if (column->get_type() != table::category_t) continue;
        const std::vector<std::string>& entries = column->dictionary();
        bytes += std::to_string(entries.size()).size() + 1;
        // Ids are measured as decimal text, so their width grows from 9 to 10. For {"red", "blue"}
        // the count line takes 2 bytes and the entries 6 and 7, 15 in all.
        for (size_t id = 0; id < entries.size(); ++id) {
            bytes += std::to_string(id).size() + 1 + entries[id].size() + 1;
        }
    }
    return bytes;
}

}  // namespace qel::dm::kcf
