/*
 * Turns a proxy's row numbers into row numbers of its source table, and finds where given rows
 * stand in a proxy's full row list. Translation goes through the table's index array if there is
 * one. The position lookups translate both sides to source rows first, which makes rows of
 * different proxies comparable, then use a bitmap or a single scan of the list. The full list and
 * the bitmap come from loaders that the caller passes in. A row that is not found gets the length
 * of the list as its position.
 */
#include "qel/dm/processor/dm_row_translation.h"

#include <cstdint>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor {

namespace {

using persistent::dm_persistent_data_manager;

// Open-addressing map from the distinct searched values to their first position in the list.
// Row lists reach tens of millions of entries while the searched rows are usually one page, so
// only the searched side is hashed and the list is scanned once.
class first_position_map {
  public:
    // The capacity is a power of two, at least 16 and at least twice the number of values, so
    // empty slots remain and probing for an unknown value ends. For 100 values it is 256.
    explicit first_position_map(const std::vector<size_t>& values, size_t absent) {
        size_t capacity = 16;
        while (capacity < values.size() * 2) capacity <<= 1;
        m_mask = capacity - 1;
        m_shift = 64;
        // Leaves 64 minus log2(capacity), so that home() keeps just enough top bits: 56 for 256
        // slots.
        for (size_t c = capacity; c > 1; c >>= 1) --m_shift;
        m_keys.resize(capacity);
        m_positions.assign(capacity, absent);
        m_used.assign(capacity, 0);
        for (size_t v : values) {
            size_t slot = home(v);
            while (m_used[slot] && m_keys[slot] != v) slot = (slot + 1) & m_mask;
            // A repeated value shares one slot and counts once; otherwise m_found could never
            // reach m_distinct and the scan would not stop early.
            if (!m_used[slot]) {
                m_used[slot] = 1;
                m_keys[slot] = v;
                ++m_distinct;
            }
        }
    }

    // Records position for value when value is searched and has no position yet; true when this
    // was the last value still missing.
    bool offer(size_t value, size_t position, size_t absent) {
        size_t slot = home(value);
        while (m_used[slot]) {
            if (m_keys[slot] == value) {
                // absent is the list's length, larger than each position offered, so it can also
                // mean "no position yet". Later occurrences leave the first position in place.
                if (m_positions[slot] == absent) {
                    m_positions[slot] = position;
                    return ++m_found == m_distinct;
                }
                return false;
            }
            slot = (slot + 1) & m_mask;
        }
        return false;
    }

    // value must be one the constructor was given: the probe stops only at its slot, not at an
    // empty one.
    size_t position_of(size_t value) const {
        size_t slot = home(value);
        while (m_keys[slot] != value || !m_used[slot]) slot = (slot + 1) & m_mask;
        return m_positions[slot];
    }

    size_t distinct() const { return m_distinct; }

  private:
    size_t home(size_t value) const {
        const uint64_t h = static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull;
        // Shifting a 64-bit value by 64 is undefined, hence the test; after the constructor
        // m_shift is at most 60.
        return m_shift >= 64 ? 0 : static_cast<size_t>(h >> m_shift) & m_mask;
    }

    std::vector<size_t> m_keys;
    std::vector<size_t> m_positions;
    // Needed because 0 is a valid row number and also what an empty slot's key holds.
    std::vector<uint8_t> m_used;
    size_t m_mask = 0;
    unsigned m_shift = 64;
    size_t m_distinct = 0;
    size_t m_found = 0;
};

void load_index_of_proxy(const std::string& proxy_id, std::string& table_id,
                         std::vector<size_t>& index) {
    dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    dm_persistent_data_manager::load_table_index(table_id, index);
}

// Positions of the translated rows of proxy_id in the translated full row list of owner.
void positions_in(const std::string& proxy_id, const std::vector<size_t>& rows,
                  const std::string& owner, std::vector<size_t>& out,
                  const dm_proxy_rows_loader& load_all_rows,
                  const dm_proxy_bitmap_loader& load_bitmap) {
    std::vector<size_t> a;
    translate_to_source_rows(proxy_id, rows, a);
    if (load_bitmap) {
        std::string table_id;
        std::vector<size_t> index;
        load_index_of_proxy(owner, table_id, index);
        // Without an index array the owner's row numbers are source rows already, so they can be
        // looked up in the bitmap directly. Otherwise, or when the loader returns null, the full
        // list is loaded.
        if (index.empty()) {
            if (const dm_shared_bitmap bitmap = load_bitmap(owner)) {
                out.resize(a.size());
                for (size_t i = 0; i < a.size(); ++i) {
                    // A missing row gets the number of rows, the same mark find_first_positions
                    // gives.
                    out[i] = bitmap->position_of(a[i]).value_or(bitmap->size());
                }
                return;
            }
        }
    }
    std::vector<size_t> list;
    load_all_rows(owner, list);
    // In place: a table without an index array leaves the (possibly very long) list as it is.
    translate_to_source_rows(owner, list, list);
    find_first_positions(a, list, out);
}

}  // namespace

void translate_rows(const std::vector<size_t>& index, const std::vector<size_t>& rows,
                    std::vector<size_t>& out) {
    // No index array means that row numbers are source rows already; they are passed on without a
    // range check.
    if (index.empty()) {
        out = rows;
        return;
    }
    // A separate result lets out be the same vector as rows, and leaves out unchanged when a row
    // is out of range. With index {7, 3, 9}, rows {2, 0} give {9, 7}, and row 3 throws.
    std::vector<size_t> result(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= index.size()) {
            throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                     "row index=" + std::to_string(rows[i]));
        }
        result[i] = index[rows[i]];
    }
    out.swap(result);
}

void find_first_positions(const std::vector<size_t>& values, const std::vector<size_t>& list,
                          std::vector<size_t>& out) {
    const size_t absent = list.size();
    first_position_map map(values, absent);
    // With nothing to search for, offer would never return true and the whole list would be read
    // for no result. For values {5, 9, 5} and list {9, 5, 5} the scan stops at j = 1 and gives {1,
    // 0, 1}; a value of 4 would get 3.
    if (map.distinct() != 0) {
        for (size_t j = 0; j < list.size(); ++j) {
            if (map.offer(list[j], j, absent)) break;
        }
    }
    std::vector<size_t> result(values.size());
    for (size_t i = 0; i < values.size(); ++i) result[i] = map.position_of(values[i]);
    out.swap(result);
}

void translate_to_source_rows(const std::string& proxy_id, const std::vector<size_t>& rows,
                              std::vector<size_t>& out) {
    std::string table_id;
    std::vector<size_t> index;
    load_index_of_proxy(proxy_id, table_id, index);
    translate_rows(index, rows, out);
}

void get_source_rows(const std::string& proxy_id, std::vector<size_t>& out) {
    std::string table_id;
    std::vector<size_t> index;
    load_index_of_proxy(proxy_id, table_id, index);
    if (!index.empty()) {
        // Takes over the loaded array without copying it.
        out.swap(index);
        return;
    }
    // A table without an index array has its rows in natural order, so the result is 0 to n-1.
    const size_t n = dm_ref_table(table_id).get_row_num();
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = i;
}

void get_parent_row_indexes(const std::string& proxy_id, const std::vector<size_t>& rows,
                            std::vector<size_t>& out, const dm_proxy_rows_loader& load_all_rows,
                            const dm_proxy_bitmap_loader& load_bitmap) {
    std::string parent;
    // A proxy without a parent gets its rows back unchanged, and neither loader is called.
    if (!dm_persistent_data_manager::load_proxy_parent_proxy_id(proxy_id, parent)) {
        out = rows;
        return;
    }
    positions_in(proxy_id, rows, parent, out, load_all_rows, load_bitmap);
}

void get_row_positions(const std::string& proxy_id, const std::vector<size_t>& rows,
                       std::vector<size_t>& out, const dm_proxy_rows_loader& load_all_rows,
                       const dm_proxy_bitmap_loader& load_bitmap) {
    // The proxy is its own owner here, so the rows are looked up in its own full list.
    positions_in(proxy_id, rows, proxy_id, out, load_all_rows, load_bitmap);
}

}  // namespace qel::dm::processor
