/*
 * Cell reads pass straight to the datasource with the column number filled in, while category
 * texts are served from a dictionary copied on first need. Each method that needs that copy calls
 * load_dictionary first, so callers need no set-up step.
 */
#include "qel/dm/processor/dm_ref_column.h"

namespace qel::dm::processor {

// The row count comes from the parameter, not the member: m_row_num is declared, and so
// initialised, before m_datasource is bound.
dm_ref_column::dm_ref_column(datasource::dm_datasource& datasource, size_t column)
    : m_row_num(datasource.get_row_num()),
      m_datasource(datasource),
      m_column(column),
      m_column_type(datasource.get_column_type(column)) {}

dm_ref_column::~dm_ref_column() = default;

bool dm_ref_column::get_int(size_t row, int64_t& out) {
    return m_datasource.get_int(row, m_column, out);
}

bool dm_ref_column::get_double(size_t row, double& out) {
    return m_datasource.get_double(row, m_column, out);
}

bool dm_ref_column::get_category_id(size_t row, int& out) {
    return m_datasource.get_category_id(row, m_column, out);
}

bool dm_ref_column::get_category_value(size_t row, std::string& out) {
    int id = 0;
    // Reading the id first means a failed read returns without loading the dictionary.
    if (!m_datasource.get_category_id(row, m_column, id)) return false;
    load_dictionary();
    // Datasources refuse ids outside their dictionary; this guards the array all the same.
    if (id < 0 || static_cast<size_t>(id) >= m_entry_num) return false;
    out = m_entries[static_cast<size_t>(id)];
    return true;
}

size_t dm_ref_column::get_category_num() {
    load_dictionary();
    return m_entry_num;
}

bool dm_ref_column::get_category_id_value(int id, std::string& out) {
    load_dictionary();
    // With 3 entries, ids 0 to 2 pass; -1 and 3 return false.
    if (id < 0 || static_cast<size_t>(id) >= m_entry_num) return false;
    out = m_entries[static_cast<size_t>(id)];
    return true;
}

const std::vector<std::string>& dm_ref_column::get_entries() {
    load_dictionary();
    return m_entries;
}

void dm_ref_column::load_dictionary() {
    if (m_loaded) return;
    if (m_column_type == table::category_t) {
        const size_t n = m_datasource.get_category_num(m_column);
        std::vector<std::string> entries(n);
        for (size_t id = 0; id < n; ++id) {
            m_datasource.get_category_id_value(m_column, static_cast<int>(id), entries[id]);
        }
        // Swapped in only when complete, so an exception midway leaves m_loaded false and the next
        // call starts again.
        m_entries.swap(entries);
        m_entry_num = n;
    }
    m_loaded = true;
}

}  // namespace qel::dm::processor
