/*
 * Presents several column files as one table by translating global positions into a component and
 * a position inside it. Two kinds of ascending start tables drive this: row starts, filled in the
 * constructor, and category id starts, filled per column on first use; both are searched with
 * upper_bound. Per-cell getters translate one row and delegate, while bulk reads are cut at
 * component borders by for_each_component(). Questions about the columns go to component 0, which
 * stands for all because the constructor compares the others with it.
 */
#include "qel/dm/multikcf/dm_multikcf_file.h"

#include <algorithm>
#include <cstdint>

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_mmf.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::multikcf {

dm_multikcf_file::dm_multikcf_file(const std::string& url) : m_url(url) {
    m_list = std::make_unique<kcf::dm_kcf_file>(url);
    const size_t n = m_list->get_row_num();
    // Refusing an empty list guarantees that m_components[0] exists, which the column methods use
    // without a check.
    if (n == 0) {
        throw util::dm_mmf::invalid_file(util::url_to_path(url),
                                         "reason=list file names no column file");
    }
    // The lists grow as components are opened: a list that fails part-way costs only what it read.
    size_t rows = 0;
    std::string component;
    for (size_t i = 0; i < n; ++i) {
        m_list->get_category_value(i, 0, component);
        m_components.push_back(std::make_unique<kcf::dm_kcf_file>(component));
        // Runs after the push_back because it reads the new component through m_components[i].
        check_columns_match(i);
        m_row_starts.push_back(rows);
        rows += m_components.back()->get_row_num();
    }
    // The closing total serves as the end of the last component: row counts 3, 0 and 5 give the
    // starts 0, 3, 3, 8.
    m_row_starts.push_back(rows);
    // Needs the components in place, since the column count comes from the first one.
    m_category_starts.resize(get_column_num());
}

dm_multikcf_file::~dm_multikcf_file() {
    m_components.clear();
    m_list.reset();
}

void dm_multikcf_file::check_columns_match(size_t k) const {
    if (k == 0) return;
    const kcf::dm_kcf_file_meta_info& first = m_components[0]->get_meta_info();
    const kcf::dm_kcf_file_meta_info& other = m_components[k]->get_meta_info();
    if (first.get_column_types() == other.get_column_types() &&
        first.get_column_names() == other.get_column_names()) {
        return;
    }
    throw util::dm_mmf::invalid_file(
        other.get_path(),
        "reason=columns differ from the first component " + first.get_path() + " list=" + m_url);
}

int dm_multikcf_file::get_datasource_type() const {
    return datasource::multikcf_datasource_type;
}

size_t dm_multikcf_file::get_row_num() const {
    return m_row_starts.back();
}

size_t dm_multikcf_file::get_column_num() const {
    return m_components[0]->get_column_num();
}

table::dm_column_type_t dm_multikcf_file::get_column_type(size_t col) const {
    return m_components[0]->get_column_type(col);
}

bool dm_multikcf_file::has_aux_names() const {
    return false;
}

bool dm_multikcf_file::get_aux_name(size_t, std::string&) const {
    return false;
}

bool dm_multikcf_file::has_column_names() const {
    return m_components[0]->has_column_names();
}

bool dm_multikcf_file::get_column_name(size_t col, std::string& out) const {
    return m_components[0]->get_column_name(col, out);
}

size_t dm_multikcf_file::get_column_index(const std::string& name) const {
    return m_components[0]->get_column_index(name);
}

size_t dm_multikcf_file::component_of_row(size_t row) const {
    // m_row_starts is ascending; the holder is the last component starting at or before row that
    // has rows (empty components share their start with the next one).
    auto it = std::upper_bound(m_row_starts.begin(), m_row_starts.end() - 1, row);
    // With starts 0, 3, 3, 8, row 3 makes the search over 0, 3, 3 run to its end at index 3, so
    // the result is component 2 and the empty component 1 is skipped. The first start is 0, so the
    // search never stops at index 0 and the subtraction cannot wrap.
    return static_cast<size_t>(it - m_row_starts.begin()) - 1;
}

const std::vector<size_t>& dm_multikcf_file::category_starts(size_t col) {
    if (col >= m_category_starts.size()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "column index=" + std::to_string(col));
    }
    std::vector<size_t>& starts = m_category_starts[col];
    // Empty means not loaded yet; a loaded table has at least two entries, even when all
    // dictionaries are empty.
    if (starts.empty()) {
        // Built aside and swapped in at the end, so an exception while a dictionary is read leaves
        // the entry empty and the next call starts again.
        std::vector<size_t> loaded;
        loaded.reserve(m_components.size() + 1);
        size_t total = 0;
        for (auto& component : m_components) {
            loaded.push_back(total);
            total += component->get_category_num(col);
        }
        loaded.push_back(total);
        // Global ids are ints, like the ids of a single file.
        if (total > static_cast<size_t>(INT32_MAX)) {
            throw util::dm_mmf::invalid_file(util::url_to_path(m_url),
                                             "reason=category dictionaries exceed the id range "
                                             "column=" +
                                                 std::to_string(col));
        }
        starts.swap(loaded);
    }
    // The reference stays valid while other columns are loaded, because the outer vector keeps its
    // size after construction.
    return starts;
}

bool dm_multikcf_file::get_int(size_t row, size_t col, int64_t& out) {
    // The range check has to come before component_of_row(), which would assign a row past the end
    // to the last component.
    if (row >= get_row_num()) return false;
    const size_t k = component_of_row(row);
    return m_components[k]->get_int(row - m_row_starts[k], col, out);
}

bool dm_multikcf_file::get_double(size_t row, size_t col, double& out) {
    if (row >= get_row_num()) return false;
    const size_t k = component_of_row(row);
    return m_components[k]->get_double(row - m_row_starts[k], col, out);
}

bool dm_multikcf_file::get_string(size_t, size_t, std::string&) {
    return false;
}

bool dm_multikcf_file::get_category_value(size_t row, size_t col, std::string& out) {
    if (row >= get_row_num()) return false;
    const size_t k = component_of_row(row);
    return m_components[k]->get_category_value(row - m_row_starts[k], col, out);
}

size_t dm_multikcf_file::get_category_num(size_t col) {
    check_column_type(col, table::category_t);
    // Dictionaries are joined, not merged: sizes 2 and 3 give 5, and a text present in both
    // components counts twice, with two different global ids.
    return category_starts(col).back();
}

bool dm_multikcf_file::get_category_id(size_t row, size_t col, int& out) {
    if (row >= get_row_num()) return false;
    const size_t k = component_of_row(row);
    int local = 0;
    m_components[k]->get_category_id(row - m_row_starts[k], col, local);
    // Local id 1 in a component whose ids start at 2 becomes global id 3. The cast fits because
    // category_starts() refuses totals above INT32_MAX.
    out = static_cast<int>(category_starts(col)[k] + static_cast<size_t>(local));
    return true;
}

bool dm_multikcf_file::get_category_id_value(size_t col, int id, std::string& out) {
    check_column_type(col, table::category_t);
    const std::vector<size_t>& starts = category_starts(col);
    // The sign is tested first, since a negative id cast to size_t would turn into a huge number.
    if (id < 0 || static_cast<size_t>(id) >= starts.back()) {
        DM_LOG(error)
            << "qel::dm::multikcf::dm_multikcf_file::get_category_id_value(): column index=" << col
            << " category_id=" << id;
        throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR,
                                 "fail finding multikcf category id value: column index=" +
                                     std::to_string(col) + " category_id=" + std::to_string(id));
    }
    const size_t g = static_cast<size_t>(id);
    // The same search as for rows: with starts 0, 2, 2, 5, id 3 belongs to component 2 as its
    // local id 1, and the empty dictionary of component 1 is passed over.
    auto it = std::upper_bound(starts.begin(), starts.end() - 1, g);
    const size_t k = static_cast<size_t>(it - starts.begin()) - 1;
    return m_components[k]->get_category_id_value(col, static_cast<int>(g - starts[k]), out);
}

bool dm_multikcf_file::get_bool(size_t, size_t col, bool&) {
    check_column_type(col, table::bool_t);
    return false;
}

bool dm_multikcf_file::get_timestamp(size_t, size_t col, int64_t&) {
    check_column_type(col, table::timestamp_t);
    return false;
}

bool dm_multikcf_file::get_binary_uri_value(size_t, size_t col, std::string&) {
    check_column_type(col, table::binary_t);
    return false;
}

// With row starts 0, 3, 3, 8, a run of 4 rows from row 2 becomes piece(0, 2, 1, 0) and then
// piece(2, 0, 3, 1). Each piece has at least one row, because component_of_row() returns a
// component that holds the row, and so the loop ends. The run must lie inside the table; a count
// of 0 calls nothing.
template <typename Piece>
void dm_multikcf_file::for_each_component(size_t first_row, size_t count, Piece&& piece) const {
    size_t done = 0;
    while (done < count) {
        const size_t row = first_row + done;
        const size_t k = component_of_row(row);
        const size_t local = row - m_row_starts[k];
        const size_t rows = std::min(count - done, m_row_starts[k + 1] - row);
        piece(k, local, rows, done);
        done += rows;
    }
}

size_t dm_multikcf_file::read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                                        uint8_t* present) {
    check_column_type(col, table::int_t);
    // The split below relies on the run lying inside the table, as component_of_row() has no
    // bounds check of its own.
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for_each_component(first_row, count, [&](size_t k, size_t local, size_t rows, size_t at) {
        // A null present has to stay null for the component; adding the offset would make it look
        // like a real buffer.
        missing += m_components[k]->read_int32_run(col, local, rows, out + at,
                                                   present ? present + at : nullptr);
    });
    return missing;
}

size_t dm_multikcf_file::read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                                        uint8_t* present) {
    check_column_type(col, table::int_t);
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for_each_component(first_row, count, [&](size_t k, size_t local, size_t rows, size_t at) {
        missing += m_components[k]->read_int64_run(col, local, rows, out + at,
                                                   present ? present + at : nullptr);
    });
    return missing;
}

size_t dm_multikcf_file::read_double_run(size_t col, size_t first_row, size_t count, double* out,
                                         uint8_t* present) {
    check_column_type(col, table::double_t);
    check_row_run(first_row, count, get_row_num());
    size_t missing = 0;
    for_each_component(first_row, count, [&](size_t k, size_t local, size_t rows, size_t at) {
        missing += m_components[k]->read_double_run(col, local, rows, out + at,
                                                    present ? present + at : nullptr);
    });
    return missing;
}

void dm_multikcf_file::read_category_id_run(size_t col, size_t first_row, size_t count,
                                            int32_t* out) {
    check_column_type(col, table::category_t);
    check_row_run(first_row, count, get_row_num());
    // An empty run returns before category_starts(), so it does not cause any dictionary to be
    // loaded.
    if (count == 0) return;
    const std::vector<size_t>& starts = category_starts(col);
    for_each_component(first_row, count, [&](size_t k, size_t local, size_t rows, size_t at) {
        m_components[k]->read_category_id_run(col, local, rows, out + at);
        // Each component writes its local ids straight into the caller's buffer, and the base is
        // then added in place to just that piece. With a base of 2, the local ids 0, 2, 1 become
        // 2, 4, 3.
        const int32_t base = static_cast<int32_t>(starts[k]);
        for (size_t i = 0; i < rows; ++i) out[at + i] += base;
    });
}

}  // namespace qel::dm::multikcf
