/*
 * Copies the chosen columns one at a time: the row list is cut into batches, each batch is read
 * into stack arrays with one call, and the cells are appended to the destination column at the
 * same position. The constructors fix source positions, names and types once. add_columns opens a
 * new generation for a destination, and append_rows uses it to tell which remembered category ids
 * belong to that destination. So add_columns must run before append_rows for each new destination;
 * without it, ids handed out by the previous table would be written into the new one.
 */
#include "qel/dm/processor/dm_row_copier.h"

#include <algorithm>

#include "qel/dm/processor/accumulator/dm_column_batch.h"

namespace qel::dm::processor {

using accumulator::batch_rows;
using accumulator::is_contiguous;
using volatile_data::dm_volatile_column;

namespace {

std::vector<size_t> every_column(table::dm_table& table) {
    std::vector<size_t> out(table.get_column_num());
    for (size_t c = 0; c < out.size(); ++c) out[c] = c;
    return out;
}

}  // namespace

dm_row_copier::dm_row_copier(table::dm_table& table) : dm_row_copier(table, every_column(table)) {}

dm_row_copier::dm_row_copier(table::dm_table& table, std::vector<size_t> columns)
    : m_table(table), m_columns(std::move(columns)) {
    const size_t n = m_columns.size();
    m_names.resize(n);
    m_types.resize(n);
    m_categories.resize(n);
    for (size_t c = 0; c < n; ++c) {
        // The result is not checked: a name the table does not write stays the empty string.
        table.get_column_name(m_columns[c], m_names[c]);
        m_types[c] = table.get_column_type(m_columns[c]);
    }
}

// append_rows addresses the copied columns as 0, 1, 2 and so on, so out should have no columns of
// its own before this call.
void dm_row_copier::add_columns(volatile_data::dm_volatile_table& out) {
    for (size_t c = 0; c < m_names.size(); ++c) out.add_column(m_types[c], m_names[c]);
    ++m_generation;
    // Generation 0 is reserved, because fresh stamps are 0: under it, slots never filled would
    // pass as already translated.
    if (m_generation == 0) {
        // The stamps wrapped around: forget them all.
        for (category_map& map : m_categories) std::fill(map.stamp.begin(), map.stamp.end(), 0);
        m_generation = 1;
    }
}

void dm_row_copier::append_rows(const size_t* rows, size_t count,
                                volatile_data::dm_volatile_table& out) {
    int64_t ints[batch_rows];
    double reals[batch_rows];
    int32_t ids[batch_rows];
    uint8_t present[batch_rows];
    std::string text;
    for (size_t c = 0; c < m_names.size(); ++c) {
        const size_t source = m_columns[c];
        dm_volatile_column& column = *out.get_column(c);
        column.reserve_more(count);
        category_map& map = m_categories[c];
        // The map is sized once per copier, not per destination; a later table only needs the new
        // generation number.
        if (m_types[c] == table::category_t && map.stamp.empty()) {
            const size_t n = m_table.get_category_num(source);
            map.destination.assign(n, 0);
            map.stamp.assign(n, 0);
        }
        for (size_t b = 0; b < count; b += batch_rows) {
            // The last batch may be shorter: a count of 2 * batch_rows + 5 gives two full batches
            // and one of 5.
            const size_t m = std::min(batch_rows, count - b);
            const size_t* p = rows + b;
            const bool run = is_contiguous(p, m);
            switch (m_types[c]) {
                case table::int_t:
                    if (run) {
                        m_table.read_int64_run(source, p[0], m, ints, present);
                    } else {
                        m_table.read_int64_at(source, p, m, ints, present);
                    }
                    for (size_t i = 0; i < m; ++i) {
                        column.append_int(present[i] ? ints[i] : dm_volatile_column::kMissingInt);
                    }
                    break;
                case table::double_t:
                    if (run) {
                        m_table.read_double_run(source, p[0], m, reals, present);
                    } else {
                        m_table.read_double_at(source, p, m, reals, present);
                    }
                    for (size_t i = 0; i < m; ++i) {
                        column.append_double(present[i] ? reals[i]
                                                        : dm_volatile_column::kMissingDouble);
                    }
                    break;
                default:
                    if (run) {
                        m_table.read_category_id_run(source, p[0], m, ids);
                    } else {
                        m_table.read_category_id_at(source, p, m, ids);
                    }
                    for (size_t i = 0; i < m; ++i) {
                        const int32_t id = ids[i];
                        if (id < 0 || static_cast<size_t>(id) >= map.stamp.size()) {
                            column.append_category(std::string_view());
                            continue;
                        }
                        const size_t slot = static_cast<size_t>(id);
                        // The first row with this id in the current generation adds the text and
                        // keeps the id the destination returned; later rows append that id
                        // directly. For source ids 5, 5, 2, the dictionary is asked twice, not
                        // three times.
                        if (map.stamp[slot] != m_generation) {
                            // text is shared by all lookups, so without this a lookup that writes
                            // nothing would repeat the previous text.
                            text.clear();
                            m_table.get_category_id_value(source, id, text);
                            map.destination[slot] = column.append_category(text);
                            map.stamp[slot] = m_generation;
                        } else {
                            column.append_category_id(map.destination[slot]);
                        }
                    }
                    break;
            }
        }
    }
}

}  // namespace qel::dm::processor
