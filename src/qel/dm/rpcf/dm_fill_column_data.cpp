/*
 * Answers data requests by writing table cells straight to JSON text under a size limit.
 * dm_column_cells resolves the requested names to column positions and groups them by output key,
 * and window_rows picks the rows. answer_rows then compares the shortest possible text with the
 * budget, asks for a buffer and writes the cells batch by batch until done or over the limit. The
 * size functions mirror the writing functions piece by piece, so a change to the written text
 * needs the same change in them. Column names and types take a separate path through an ordinary
 * document.
 */
#include "qel/dm/rpcf/dm_fill_column_data.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

namespace {

// The shortest and the longest text of one cell of a column type ("data" holds nothing for the
// types without a value).
uint64_t min_cell_width(table::dm_column_type_t type) {
    switch (type) {
        case table::int_t:
            return 1;  // 0
        case table::double_t:
            return 3;  // 0.0
        case table::string_t:
            // write_cells writes null for each string_t cell, so this width is exact and not just
            // a lower bound.
            return util::json_null_width;
        case table::category_t:
            return 2;  // ""
        default:
            // Zero marks a type whose cells are left out altogether, without even a comma.
            // has_cells tests for it, and the default case of write_cells must skip the same
            // types.
            return 0;
    }
}

bool has_cells(table::dm_column_type_t type) {
    return min_cell_width(type) > 0;
}

// The text of n numbers that are written with one comma between two.
uint64_t list_size(uint64_t n, uint64_t digits) {
    // The guard keeps the unsigned n - 1 from wrapping for an empty list. Three numbers with 5
    // digits in total take 5 + 2 commas = 7 characters.
    return digits + (n > 0 ? n - 1 : 0);
}

uint64_t digit_count(uint64_t value) {
    // Starts at 1 because the value 0 is still written with one digit; 1234 is divided three times
    // and gives 4.
    uint64_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

uint64_t int_text_size(int64_t value) {
    // The negation is done on the unsigned value, since the smallest int64_t has no positive
    // counterpart. The extra 1 is the minus sign: -45 takes 1 + 2 = 3 characters.
    return value < 0 ? 1 + digit_count(0 - static_cast<uint64_t>(value))
                     : digit_count(static_cast<uint64_t>(value));
}

// The exact text of the members after "data": "length", "parent_row_indexes", "row_indexes".
uint64_t index_members_size(const std::vector<size_t>& parent_rows, int64_t start_row_pos,
                            const std::vector<size_t>* positions, size_t count) {
    uint64_t digits = 0;
    for (size_t row : parent_rows) digits += int_text_size(static_cast<int64_t>(row));
    uint64_t size = std::string_view(R"(,"parent_row_indexes":[])").size() +
                    list_size(parent_rows.size(), digits);
    digits = 0;
    for (size_t i = 0; i < count; ++i) {
        // Must pick the positions just as answer_rows does, or the exact count is lost. Without
        // positions, start 9 and count 3 stand for 9,10,11: 5 digits and 2 commas, so 7
        // characters.
        digits += int_text_size(positions != nullptr ? static_cast<int64_t>((*positions)[i])
                                                     : start_row_pos + static_cast<int64_t>(i));
    }
    size += std::string_view(R"(,"row_indexes":[])").size() + list_size(count, digits);
    size += std::string_view(R"(,"length":)").size() + int_text_size(static_cast<int64_t>(count));
    return size;
}

[[noreturn]] void raise_too_large(uint64_t rows) {
    throw util::dm_exception(
        util::DM_SYS_FAILED_SENDING_RESULT,
        "response_max_size=" +
            std::to_string(dm_rpc_parameter::get_response_max_size().value_or(0)) +
            " rows=" + std::to_string(rows));
}

}  // namespace

dm_column_cells::dm_column_cells(const std::string& proxy_id, util::dm_assoc_array& column_names)
    : m_table(proxy_table_id(proxy_id)) {
    // Maps each key to its place in m_arrays while the arrays are still in order of first request.
    // The names b, a, b give b two sources and a one; the sort below then puts a first.
    std::map<std::string, size_t> by_key;
    for (uint32_t i = 0; i < column_names.size(); ++i) {
        const std::string name = column_names.get_string(i);
        // The type here is only a filler: the real one can be asked for once the position is
        // known, on the next line.
        source_column source{m_table.get_column_index(name), table::int_t, nullptr};
        source.type = m_table.get_column_type(source.position);
        // A document's keys end at a zero byte: names that differ only after one share an array.
        std::string key = name.substr(0, name.find('\0'));
        // emplace leaves an existing entry alone, so a repeated key finds the place of its first
        // array. The map takes a copy of the key, which is why the key can be moved into the new
        // array afterwards.
        const auto [found, added] = by_key.emplace(key, m_arrays.size());
        if (added) m_arrays.push_back({std::move(key), {}});
        m_arrays[found->second].sources.push_back(source);
    }
    // Has to come after the loop, because sorting makes the places held in by_key stale. Only the
    // arrays move; the sources inside each stay in request order.
    std::sort(m_arrays.begin(), m_arrays.end(),
              [](const array_column& a, const array_column& b) { return a.key < b.key; });
}

uint64_t dm_column_cells::min_data_size(uint64_t rows) const {
    // {} and the commas between the arrays; each array "<key>":[...] with its key unescaped.
    uint64_t size = 2 + (m_arrays.empty() ? 0 : m_arrays.size() - 1);
    for (const array_column& array : m_arrays) {
        uint64_t cells = 0;
        uint64_t width = 0;
        for (const source_column& source : array.sources) {
            if (!has_cells(source.type)) continue;
            cells += rows;
            width += rows * min_cell_width(source.type);
        }
        // The 5 is two quotes, a colon and two brackets. An int_t column "id" over 3 rows gives 2
        // + 2 + 5 + (3 + 2) = 14, the length of {"id":[0,0,0]}.
        size += array.key.size() + 5 + list_size(cells, width);
    }
    return size;
}

uint64_t dm_column_cells::max_data_size(uint64_t rows) {
    // Allows one comma per array, one more than is written when there are arrays. That is harmless
    // in an upper bound and needs no special case for an empty list.
    uint64_t size = 2 + m_arrays.size();
    for (array_column& array : m_arrays) {
        uint64_t cells = 0;
        uint64_t width = 0;
        for (source_column& source : array.sources) {
            if (!has_cells(source.type)) continue;
            // Any cell can turn out to be null, so null is the least width allowed for; string_t
            // columns stay at it.
            uint64_t cell = util::json_null_width;
            if (source.type == table::int_t) cell = util::json_int_max_width;
            if (source.type == table::double_t) cell = util::json_real_max_width;
            // Without rows no category text is written, so the dictionary is not loaded just to
            // measure it. Otherwise each cell is charged with the widest text of the whole
            // dictionary, whichever rows were asked for.
            if (source.type == table::category_t && rows > 0) {
                for (const std::string& text : dictionary(source))
                    cell = std::max<uint64_t>(cell, util::json_text_max_width(text.size()));
            }
            cells += rows;
            width += rows * cell;
        }
        // The 3 is the colon and the two brackets.
        size += util::json_text_max_width(array.key.size()) + 3 + list_size(cells, width);
    }
    return size;
}

const std::vector<std::string>& dm_column_cells::dictionary(source_column& source) {
    // Loaded when the first cell needs it, as a cell read by cell would.
    if (source.texts == nullptr) source.texts = &m_table.get_column(source.position).get_entries();
    // The source keeps a pointer to the entries and not a copy, so it can be used only while
    // m_table lives.
    return *source.texts;
}

bool dm_column_cells::write_data(util::dm_json_writer& writer, const std::vector<size_t>& rows,
                                 uint64_t max_size) {
    writer.begin_object();
    for (array_column& array : m_arrays) {
        writer.key(array.key);
        writer.begin_array();
        // Returning here leaves the array and the object open, so after false the text is
        // incomplete and the caller has to drop it.
        if (!write_cells(writer, array, rows, max_size)) return false;
        writer.end_array();
    }
    writer.end_object();
    // Checked once more because keys and brackets are written without a check of their own, for
    // example those of an array that has no cells.
    return writer.size() <= max_size;
}

bool dm_column_cells::write_cells(util::dm_json_writer& writer, array_column& array,
                                  const std::vector<size_t>& rows, uint64_t max_size) {
    using processor::accumulator::batch_rows;
    using processor::accumulator::is_contiguous;
    // Each source's cells of a batch of rows, read with one bulk read.
    struct batch_cells {
        int64_t ints[batch_rows];
        double reals[batch_rows];
        int32_t ids[batch_rows];
        uint8_t present[batch_rows];
    };
    // One buffer set per source, reused by each batch, so memory grows with the number of sources
    // and not with the number of rows. The reads go column by column, while the output below goes
    // row by row: two sources a and b over rows 5 and 6 are written as a5, b5, a6, b6.
    std::vector<batch_cells> cells(array.sources.size());
    for (size_t b = 0; b < rows.size(); b += batch_rows) {
        // The last batch may be shorter, so only the first m entries of the buffers are valid; the
        // rest may still hold values of the batch before.
        const size_t m = std::min(batch_rows, rows.size() - b);
        const size_t* p = rows.data() + b;
        // Rows that follow one another can be read as a run from the first row and a length; other
        // row lists need the read by position. Both fill the same buffers, so the writing loop
        // need not know which was used.
        const bool run = is_contiguous(p, m);
        for (size_t s = 0; s < array.sources.size(); ++s) {
            const source_column& source = array.sources[s];
            batch_cells& c = cells[s];
            if (source.type == table::int_t) {
                if (run) {
                    m_table.read_int64_run(source.position, p[0], m, c.ints, c.present);
                } else {
                    m_table.read_int64_at(source.position, p, m, c.ints, c.present);
                }
            } else if (source.type == table::double_t) {
                if (run) {
                    m_table.read_double_run(source.position, p[0], m, c.reals, c.present);
                } else {
                    m_table.read_double_at(source.position, p, m, c.reals, c.present);
                }
            } else if (source.type == table::category_t) {
                // Category reads fill no present flags: a missing cell shows as an id outside the
                // dictionary, which the writing loop tests. string_t and the remaining types are
                // not read at all.
                if (run) {
                    m_table.read_category_id_run(source.position, p[0], m, c.ids);
                } else {
                    m_table.read_category_id_at(source.position, p, m, c.ids);
                }
            }
        }
        for (size_t i = 0; i < m; ++i) {
            for (size_t s = 0; s < array.sources.size(); ++s) {
                source_column& source = array.sources[s];
                const batch_cells& c = cells[s];
                switch (source.type) {
                    case table::int_t:
                        if (c.present[i]) {
                            writer.int_value(c.ints[i]);
                        } else {
                            writer.null_value();
                        }
                        break;
                    case table::double_t:
                        // Both tests are needed: a cell that is present can still hold a NaN or an
                        // infinity, which has no JSON number.
                        if (c.present[i] && std::isfinite(c.reals[i])) {
                            writer.real_value(c.reals[i]);
                        } else {
                            writer.null_value();
                        }
                        break;
                    case table::string_t:
                        writer.null_value();
                        break;
                    case table::category_t: {
                        const std::vector<std::string>& texts = dictionary(source);
                        const int32_t id = c.ids[i];
                        // The sign is tested first, since a negative id cast to size_t would
                        // become a huge index.
                        if (id >= 0 && static_cast<size_t>(id) < texts.size()) {
                            writer.text_value(texts[static_cast<size_t>(id)]);
                        } else {
                            writer.null_value();
                        }
                        break;
                    }
                    default:
                        // Goes on with the next source, not the next row, and passes over the size
                        // check because nothing was written.
                        continue;
                }
                // Checked after each value, so once the limit is passed no more than one further
                // cell is written, however many rows remain.
                if (writer.size() > max_size) return false;
            }
        }
    }
    return true;
}

void window_rows(const std::string& proxy_id, dm_column_cells& cells, int64_t start_row_pos,
                 int64_t max_row_num, std::vector<size_t>& rows) {
    // Only a negative maximum is replaced by the table's row count; 0 is passed on as 0.
    const uint64_t limit =
        max_row_num < 0 ? cells.table().get_row_num() : static_cast<uint64_t>(max_row_num);
    persistent::dm_result_range window;
    window.set_max_row_num(static_cast<size_t>(limit));
    if (start_row_pos != 0) window.set_start_row_seq(static_cast<size_t>(start_row_pos));
    processor::get_proxy_rows(proxy_id, window, rows);
}

void check_rows_fit(dm_column_cells& cells, size_t count) {
    // Every index at least one digit.
    const uint64_t shortest = std::string_view(R"({"data":,"length":,"parent_row_indexes":[])"
                                               R"(,"row_indexes":[]})")
                                  .size() +
                              int_text_size(static_cast<int64_t>(count)) +
                              2 * list_size(count, count) + cells.min_data_size(count);
    // Passing here is not final. The real indexes may have more than one digit, so answer_rows
    // checks again with their exact text. For 3 rows this check allows 2 * (3 + 2) = 10 characters
    // for both index lists, taking one parent index per row.
    if (shortest > dm_rpc_parameter::response_param_budget()) raise_too_large(count);
}

void answer_rows(dm_rpc_parameter& param, dm_column_cells& cells, const std::vector<size_t>& rows,
                 const std::vector<size_t>& parent_rows, int64_t start_row_pos,
                 const std::vector<size_t>* positions) {
    // The row count comes from rows alone. When positions is given it must hold at least that many
    // entries, as it is read without a bounds check; parent_rows is written out in full, whatever
    // its length.
    const size_t count = rows.size();
    const uint64_t budget = dm_rpc_parameter::response_param_budget();
    // {"data":...} around the members.
    const uint64_t fixed = std::string_view(R"({"data":})").size() +
                           index_members_size(parent_rows, start_row_pos, positions, count);
    // Must stay ahead of the subtraction below: it ensures that fixed is within the budget, so the
    // unsigned difference cannot wrap.
    if (fixed + cells.min_data_size(count) > budget) raise_too_large(count);
    const uint64_t data_budget = budget - fixed;

    // Asks for the longest possible text, but no more than the limit lets through, so long
    // category texts do not lead to a buffer larger than any answer that could be sent.
    std::string text =
        param.response_param_buffer(fixed + std::min(cells.max_data_size(count), data_budget));
    util::dm_json_writer writer(text);
    writer.begin_object();
    writer.key("data");
    // The limit counts the whole text: what is written before the cells is part of it.
    if (!cells.write_data(writer, rows, data_budget + writer.size())) raise_too_large(count);
    // The members from here on need no size check, because fixed already counts them to the
    // character. Adding or renaming one means changing index_members_size as well.
    writer.key("length");
    writer.int_value(static_cast<int64_t>(count));
    writer.key("parent_row_indexes");
    writer.begin_array();
    for (size_t row : parent_rows) writer.int_value(static_cast<int64_t>(row));
    writer.end_array();
    writer.key("row_indexes");
    writer.begin_array();
    for (size_t i = 0; i < count; ++i) {
        writer.int_value(positions != nullptr ? static_cast<int64_t>((*positions)[i])
                                              : start_row_pos + static_cast<int64_t>(i));
    }
    writer.end_array();
    writer.end_object();
    param.set_response_param_text(std::move(text));
}

void answer_column_entries(dm_rpc_parameter& param, const char* key, bool names) {
    const std::string proxy_id = event_proxy_id(param);
    const processor::dm_ref_table table(proxy_table_id(proxy_id));
    util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
    // Taken as unsigned values: a negative start gives an empty list, a negative maximum means no
    // limit.
    const uint64_t start = request->has_key("start_column_pos")
                               ? static_cast<uint64_t>(request->get_int("start_column_pos"))
                               : 0;
    const uint64_t max = request->has_key("max_column_num")
                             ? static_cast<uint64_t>(request->get_int("max_column_num"))
                             : table.get_column_num();
    // Built apart and copied in whole, so that a failure sends nothing of it.
    util::dm_assoc_data answer;
    util::dm_assoc_array* entries = answer.get_root()->add_array(key);
    const size_t count = table.get_column_num();
    std::string text;
    uint64_t written = 0;
    // Start and maximum are never added together, so huge values cannot overflow. With 5 columns,
    // start 3 and maximum 10, columns 3 and 4 are written and the column count ends the loop.
    for (uint64_t col = start; col < count && written < max; ++col, ++written) {
        if (names) {
            // The text is reused from column to column, so without the clear a column without a
            // name could show the name of the one before it.
            if (!table.get_column_name(static_cast<size_t>(col), text)) text.clear();
        } else {
            table::column_type_name(table.get_column_type(static_cast<size_t>(col)), text);
        }
        entries->append_string(text);
    }
    param.get_response_param()->set_array(key, entries);
}

}  // namespace qel::dm::rpcf
