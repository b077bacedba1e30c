/*
 * Splits the rows of a table into groups with equal keys and copies each row into the table of its
 * group. A batch of rows first goes through the group index, which turns every key cell into a
 * 64-bit part, so that equal keys have equal parts, and finds the group through a hash map with
 * chains. The accumulator then makes the tables of new groups in number order and appends the
 * cells. Column positions, dictionary ids and groups are kept between calls, so all calls on one
 * object must pass the same table.
 */
#include "qel/dm/processor/accumulator/dm_basic_classify_accumulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/volatile_data/dm_volatile_column.h"

namespace qel::dm::processor::accumulator {

namespace {

// The result depends on the order of the parts, so keys (1, 2) and (2, 1) normally hash apart. A
// collision only lengthens a chain, because find_or_add compares the parts themselves.
uint64_t mix(uint64_t h, uint64_t part) {
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// A NaN has no part: its row is a group of its own (see assign).
uint64_t double_part(double v, bool present) {
    // The value read for a missing cell is ignored, so every missing cell gets the same part.
    if (!present) return std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity());
    // Also true for -0.0, whose bits differ from those of 0.0.
    if (v == 0) return 0;
    return std::bit_cast<uint64_t>(v);
}

}  // namespace

// ---- dm_group_index ----------------------------------------------------------------------------

dm_group_index::dm_group_index(std::vector<size_t> key_columns, std::vector<int> key_types,
                               dm_text_hash hash)
    : m_key_columns(std::move(key_columns)),
      m_key_types(std::move(key_types)),
      m_hash(hash != nullptr ? hash : &volatile_data::fnv1a_hash),
      m_dictionaries(m_key_columns.size()) {}

// Two ids may stand for the same text, so the part is the id that was seen first with that text.
// If ids 3 and 7 both mean "red" and 7 comes first, both get part 7. Texts are compared only the
// first time an id is seen; after that the stored part is returned.
uint64_t dm_group_index::category_part(table::dm_table& table, size_t key, int32_t id) {
    dictionary_state& d = m_dictionaries[key];
    const size_t col = m_key_columns[key];
    // -1 marks an id without a part yet. The size is fixed at first use, so an id added to the
    // dictionary later would take the branch below.
    if (d.part_of_id.empty()) d.part_of_id.assign(table.get_category_num(col), -1);
    // Parts of listed ids are below 2^31, so adding 2^40 keeps the two ranges apart: id -1 becomes
    // 2^40 + 4294967295.
    if (id < 0 || static_cast<size_t>(id) >= d.part_of_id.size()) {
        // Not in the dictionary: a key of its own per id, apart from every text.
        return (uint64_t{1} << 40) + static_cast<uint32_t>(id);
    }
    int64_t& part = d.part_of_id[static_cast<size_t>(id)];
    if (part < 0) {
        std::string text;
        table.get_category_id_value(col, id, text);
        std::vector<int32_t>& same_hash = d.ids_by_hash[m_hash(text)];
        // The id stands for itself unless an earlier id with the same text turns up in the loop.
        part = id;
        std::string other;
        for (int32_t candidate : same_hash) {
            other.clear();
            table.get_category_id_value(col, candidate, other);
            if (other == text) {
                part = candidate;
                break;
            }
        }
        // Only the first id of each text enters the list, so it holds one id per distinct text
        // with this hash.
        if (part == id) same_hash.push_back(id);
    }
    return static_cast<uint64_t>(part);
}

// Groups with the same combined hash form a linked list: m_head holds the newest, m_next_same_hash
// leads to the older ones. Without key columns the hash stays 0 and the empty keys compare equal,
// so all rows fall into group 0.
uint32_t dm_group_index::find_or_add(const uint64_t* key, size_t row) {
    const size_t k = m_key_columns.size();  // may be 0: no key columns
    uint64_t h = 0;
    for (size_t c = 0; c < k; ++c) h = mix(h, key[c]);
    auto [slot, inserted] = m_head.try_emplace(h, 0);
    if (!inserted) {
        for (uint32_t g = slot->second; g != no_group; g = m_next_same_hash[g]) {
            if (std::equal(key, key + k, m_parts.data() + g * k)) return g;
        }
    }
    // The number of groups so far is the new group's index, so it must be read before the row is
    // appended.
    const auto found = static_cast<uint32_t>(m_first_rows.size());
    m_parts.insert(m_parts.end(), key, key + k);
    m_first_rows.push_back(row);
    // The old head has to be saved here before the next line replaces it. If group 5 joins group 2
    // under one hash, the head becomes 5, its successor 2, and the chain ends there. For a new
    // hash the slot holds just a placeholder 0, which must not be followed.
    m_next_same_hash.push_back(inserted ? no_group : slot->second);
    slot->second = found;
    return found;
}

void dm_group_index::assign_by_category(table::dm_table& table, const size_t* rows, size_t count,
                                        uint32_t* out) {
    const size_t col = m_key_columns[0];
    if (m_group_of_id.empty()) m_group_of_id.assign(table.get_category_num(col), no_group);
    int32_t ids[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        const size_t* p = rows + b;
        read_category_batch(table, col, p, m, ids);
        for (size_t i = 0; i < m; ++i) {
            const int32_t id = ids[i];
            // Ids outside the dictionary have no entry in m_group_of_id, so they go through
            // find_or_add for every row and still meet their group there.
            const bool listed = id >= 0 && static_cast<size_t>(id) < m_group_of_id.size();
            if (listed && m_group_of_id[static_cast<size_t>(id)] != no_group) {
                out[b + i] = m_group_of_id[static_cast<size_t>(id)];
                continue;
            }
            const uint64_t part = category_part(table, 0, id);
            // With one key column the part alone is the whole key.
            const uint32_t g = find_or_add(&part, p[i]);
            // Ids with the same text each get their own entry here, all with the same group
            // number.
            if (listed) m_group_of_id[static_cast<size_t>(id)] = g;
            out[b + i] = g;
        }
    }
}

void dm_group_index::assign(table::dm_table& table, const size_t* rows, size_t count,
                            uint32_t* out) {
    const size_t k = m_key_columns.size();
    if (k == 1 && m_key_types[0] == table::category_t) {
        assign_by_category(table, rows, count, out);
        return;
    }
    // Parts lie row by row: with 2 key columns, row 3 of a batch has its parts at 6 and 7. Each
    // row's key is thus one contiguous piece that can be compared and stored as it stands.
    m_parts_buffer.resize(k * batch_rows);
    uint64_t* parts = m_parts_buffer.data();
    int64_t ints[batch_rows];
    double reals[batch_rows];
    int32_t ids[batch_rows];
    uint8_t present[batch_rows];
    uint8_t apart[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        const size_t* p = rows + b;
        const bool run = is_contiguous(p, m);
        // The marks belong to one batch and must be cleared, or a NaN in an earlier batch would
        // split off a row of this one.
        std::fill(apart, apart + m, uint8_t{0});
        for (size_t c = 0; c < k; ++c) {
            const size_t col = m_key_columns[c];
            switch (m_key_types[c]) {
                case table::int_t:
                    if (run) {
                        table.read_int64_run(col, p[0], m, ints, present);
                    } else {
                        table.read_int64_at(col, p, m, ints, present);
                    }
                    // The presence flags are not needed: a missing cell's part is the missing
                    // value itself.
                    for (size_t i = 0; i < m; ++i) {
                        parts[i * k + c] = static_cast<uint64_t>(ints[i]);
                    }
                    break;
                case table::double_t:
                    if (run) {
                        table.read_double_run(col, p[0], m, reals, present);
                    } else {
                        table.read_double_at(col, p, m, reals, present);
                    }
                    for (size_t i = 0; i < m; ++i) {
                        parts[i * k + c] = double_part(reals[i], present[i] != 0);
                        // One NaN in any key column sets the whole row apart, whatever its other
                        // parts are.
                        if (present[i] && std::isnan(reals[i])) apart[i] = 1;
                    }
                    break;
                case table::category_t:
                    read_category_batch(table, col, p, m, ids);
                    for (size_t i = 0; i < m; ++i) {
                        parts[i * k + c] = category_part(table, c, ids[i]);
                    }
                    break;
                default:
                    // A constant part leaves the grouping to the other key columns.
                    for (size_t i = 0; i < m; ++i) parts[i * k + c] = 0;
                    break;
            }
        }
        // Groups are looked up only after all key columns are read, since a key is complete only
        // then. Going through the rows in order keeps the group numbers in order of first
        // occurrence.
        for (size_t i = 0; i < m; ++i) {
            const uint64_t* key = parts + i * k;
            if (apart[i]) {
                // A group of its own that no later row can find.
                out[b + i] = static_cast<uint32_t>(m_first_rows.size());
                // The three vectors must grow together, as a group's number is its position in
                // each. Nothing is entered in m_head, which is why no lookup reaches this group.
                m_parts.insert(m_parts.end(), key, key + k);
                m_first_rows.push_back(p[i]);
                m_next_same_hash.push_back(no_group);
                continue;
            }
            out[b + i] = find_or_add(key, p[i]);
        }
    }
}

// ---- dm_basic_classify_accumulator -------------------------------------------------------------

dm_basic_classify_accumulator::dm_basic_classify_accumulator(
    std::vector<std::string> key_column_names, dm_text_hash hash)
    : key_column_names(std::move(key_column_names)), m_hash(hash) {}

// The index is made last and marks the work as done. If a column name fails to resolve, the next
// call starts again from cleared lists.
void dm_basic_classify_accumulator::prepare(table::dm_table& table) {
    if (m_index) return;
    key_columns.clear();
    key_types.clear();
    for (const std::string& name : key_column_names) {
        const size_t col = table.get_column_index(name);
        key_columns.push_back(col);
        key_types.push_back(table.get_column_type(col));
    }
    m_index = std::make_unique<dm_group_index>(key_columns, key_types, m_hash);
}

// Makes the empty table of the next group; the caller appends the rows. The key values are taken
// from `row`, the group's first row, and stand for the whole group.
void dm_basic_classify_accumulator::make_group(table::dm_table& table, size_t row) {
    auto group = std::make_unique<volatile_data::dm_volatile_table>();
    const size_t columns = table.get_column_num();
    for (size_t c = 0; c < columns; ++c) {
        std::string name;
        table.get_column_name(c, name);
        group->add_column(table.get_column_type(c), name);
    }
    util::dm_assoc_array* values = group->get_document_root()->add_array("key_column_values");
    for (size_t k = 0; k < key_columns.size(); ++k) {
        const size_t col = key_columns[k];
        switch (key_types[k]) {
            case table::int_t: {
                int64_t v = 0;
                if (table.get_int(row, col, v)) {
                    values->append_int(v);
                } else {
                    values->append_null();
                }
                break;
            }
            case table::double_t: {
                double v = 0;
                // Infinities are written as null too, like missing cells.
                if (table.get_double(row, col, v) && std::isfinite(v)) {
                    values->append_real(v);
                } else {
                    values->append_null();
                }
                break;
            }
            case table::category_t: {
                std::string text;
                table.get_category_value(row, col, text);
                values->append_string(text);
                break;
            }
            default:
                values->append_null();
                break;
        }
    }
    groups.push_back(std::move(group));
}

// Groups persist between calls, so passing rows one by one gives the same groups as passing them
// as one list.
void dm_basic_classify_accumulator::accumulate(table::dm_table& table, size_t row) {
    accumulate_rows(table, &row, 1);
}

void dm_basic_classify_accumulator::accumulate_rows(table::dm_table& table, const size_t* rows,
                                                    size_t count) {
    if (count == 0) return;
    prepare(table);
    std::vector<uint32_t> group_of(count);
    // The whole list is assigned before any table is made, so the index may be ahead of `groups`
    // by several groups.
    m_index->assign(table, rows, count, group_of.data());
    for (size_t i = 0; i < count; ++i) {
        // A table's position in `groups` must equal its group number. With 2 tables present and a
        // row of group 2, one table is made from first_rows()[2].
        while (groups.size() <= group_of[i])
            make_group(table, m_index->first_rows()[groups.size()]);
        volatile_data::dm_volatile_table& group = *groups[group_of[i]];
        const size_t row = rows[i];
        group.source_rows().push_back(row);
        // The group's columns were added in the source table's order, so `c` is the same column in
        // both.
        for (size_t c = 0; c < group.get_column_num(); ++c) {
            volatile_data::dm_volatile_column& column = *group.get_column(c);
            switch (column.get_type()) {
                case table::int_t: {
                    int64_t v = 0;
                    const bool present = table.get_int(row, c, v);
                    // A missing cell is still appended, as the missing value, so that every column
                    // keeps one cell per entry of source_rows().
                    column.append_int(present ? v : volatile_data::dm_volatile_column::kMissingInt);
                    break;
                }
                case table::double_t: {
                    double v = 0;
                    const bool present = table.get_double(row, c, v);
                    column.append_double(
                        present ? v : volatile_data::dm_volatile_column::kMissingDouble);
                    break;
                }
                // Every type other than int_t and double_t is copied as category text.
                default: {
                    std::string text;
                    table.get_category_value(row, c, text);
                    column.append_category(text);
                    break;
                }
            }
        }
    }
}

// Only the key names and the hash are passed on; the copy starts without groups and resolves its
// columns itself.
std::unique_ptr<dm_classify_accumulator> dm_basic_classify_accumulator::clone() const {
    return std::make_unique<dm_basic_classify_accumulator>(key_column_names, m_hash);
}

void dm_basic_classify_accumulator::merge(const dm_classify_accumulator&) {
    util::raise_logged(util::DM_RPC_FAILED_AGGREGATION, "",
                       "qel::dm::processor::accumulator::dm_basic_classify_accumulator() is not "
                       "yet coded");
}

// Appends to `out` without clearing it, in group number order. The tables stay owned by this
// accumulator, so the pointers must not be used after it is destroyed.
void dm_basic_classify_accumulator::get_groups(
    std::vector<volatile_data::dm_volatile_table*>& out) {
    for (auto& group : groups) out.push_back(group.get());
}

}  // namespace qel::dm::processor::accumulator
