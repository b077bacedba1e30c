/*
 * Serves cells and column facts of one opened table. Both constructors end in fill_caches, which
 * copies counts, types and names out of the datasource, so later questions about them are answered
 * from members. Single-cell reads go through get_column, which checks the position and makes the
 * column object on demand, while bulk reads go directly to the datasource. The datasource is
 * shared by all column objects and has to outlive them.
 */
#include "qel/dm/processor/dm_ref_table.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_open_datasource.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::processor {

// The registry call also fills a stored type and an external flag; both are dropped here, and only
// the url is handed on.
std::string dm_ref_table::url_of(const std::string& table_id) {
    std::string url;
    int64_t stored_type = 0;
    bool is_external = false;
    if (!persistent::dm_persistent_data_manager::load_table_data(table_id, url, stored_type,
                                                                 is_external)) {
        util::raise_logged(util::DM_RPC_TABLE_ID_IS_INVALID,
                           "fail to get_table: unknown table_id: ", "table_id=" + table_id);
    }
    return url;
}

// Looks up the url, opens it and delegates to the other constructor, so a failure in either step
// leaves no half-built table.
dm_ref_table::dm_ref_table(const std::string& table_id)
    : dm_ref_table(open_datasource(url_of(table_id))) {}

dm_ref_table::dm_ref_table(std::unique_ptr<datasource::dm_datasource> datasource)
    : m_datasource(std::move(datasource)) {
    // Runs in the body, after all default member initialisers, so the values it sets are not reset
    // by them.
    fill_caches();
}

dm_ref_table::~dm_ref_table() {
    // The column objects refer to the datasource, so they go first.
    m_column_types.clear();
    m_aux_names.clear();
    m_column_names.clear();
    // This explicit clear matters: m_columns is declared before m_datasource, so implicit
    // destruction, which runs in reverse order, would free the datasource while column objects
    // still held references to it.
    m_columns.clear();
    m_datasource.reset();
    m_name_map.clear();
}

void dm_ref_table::fill_caches() {
    m_datasource_type = m_datasource->get_datasource_type();
    m_row_num = m_datasource->get_row_num();
    m_column_num = m_datasource->get_column_num();
    m_column_types.reserve(m_column_num);
    for (size_t i = 0; i < m_column_num; ++i) {
        m_column_types.push_back(m_datasource->get_column_type(i));
    }
    if (m_datasource->has_column_names()) {
        m_column_names.resize(m_column_num);
        for (size_t i = 0; i < m_column_num; ++i) {
            m_datasource->get_column_name(i, m_column_names[i]);
            // Assignment overwrites an earlier entry: with columns "a", "b", "a" the map ends as
            // a=2, b=1, while m_column_names keeps all three.
            m_name_map[m_column_names[i]] = i;
        }
    }
    // Creates one empty slot per column; get_column fills a slot when it is first asked for.
    m_columns.resize(m_column_num);
}

// Valid positions are 0 to m_column_num - 1: with 3 columns, 2 passes and 3 throws. A table
// without columns rejects every position.
void dm_ref_table::check_column(size_t col) const {
    if (col >= m_column_num) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "column index=" + std::to_string(col));
    }
}

dm_ref_column& dm_ref_table::get_column(size_t col) {
    check_column(col);
    // Taken by reference so that the new object lands in the vector. The slots are not resized
    // after construction, so a returned column stays valid until the table is destroyed.
    std::unique_ptr<dm_ref_column>& slot = m_columns[col];
    if (!slot) slot = std::make_unique<dm_ref_column>(*m_datasource, col);
    return *slot;
}

size_t dm_ref_table::get_row_num() const {
    return m_row_num;
}

size_t dm_ref_table::get_column_num() const {
    return m_column_num;
}

table::dm_column_type_t dm_ref_table::get_column_type(size_t col) const {
    check_column(col);
    return static_cast<table::dm_column_type_t>(m_column_types[col]);
}

bool dm_ref_table::has_aux_names() const {
    return false;
}

bool dm_ref_table::get_aux_name(size_t index, std::string& out) const {
    if (index >= m_aux_names.size()) return false;
    out = m_aux_names[index];
    return true;
}

bool dm_ref_table::has_column_names() const {
    return !m_column_names.empty();
}

bool dm_ref_table::get_column_name(size_t col, std::string& out) const {
    // Tested before the position, so a table without names returns false even for a column out of
    // range, instead of throwing.
    if (m_column_names.empty()) return false;
    check_column(col);
    out = m_column_names[col];
    return true;
}

size_t dm_ref_table::get_column_index(const std::string& name) const {
    auto it = m_name_map.find(name);
    if (it == m_name_map.end()) {
        DM_LOG(error) << "fail to get_column_index: col_name=" << util::log_text(name);
        throw util::dm_exception(util::DM_RPC_COLUMN_NAME_IS_INVALID, "column name=" + name);
    }
    return it->second;
}

bool dm_ref_table::get_int(size_t row, size_t col, int64_t& out) {
    // Checked before get_column, so a stopped request fails before a column object is made or a
    // bad position is reported.
    check_stop();
    return get_column(col).get_int(row, out);
}

bool dm_ref_table::get_double(size_t row, size_t col, double& out) {
    check_stop();
    return get_column(col).get_double(row, out);
}

// Returns false for any position, even one out of range, and leaves the output as it was.
bool dm_ref_table::get_string(size_t, size_t, std::string&) {
    return false;
}

bool dm_ref_table::get_category_value(size_t row, size_t col, std::string& out) {
    check_stop();
    return get_column(col).get_category_value(row, out);
}

size_t dm_ref_table::get_category_num(size_t col) {
    return get_column(col).get_category_num();
}

bool dm_ref_table::get_category_id(size_t row, size_t col, int& out) {
    check_stop();
    return get_column(col).get_category_id(row, out);
}

// Takes a dictionary id in place of a row, so a caller holding ids can get their texts without
// reading cells again.
bool dm_ref_table::get_category_id_value(size_t col, int id, std::string& out) {
    check_stop();
    return get_column(col).get_category_id_value(id, out);
}

bool dm_ref_table::get_bool(size_t, size_t, bool&) {
    return false;
}

bool dm_ref_table::get_timestamp(size_t, size_t, int64_t&) {
    return false;
}

bool dm_ref_table::get_binary_uri_value(size_t, size_t, std::string&) {
    return false;
}

size_t dm_ref_table::read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                                    uint8_t* present) {
    // One check covers the whole run, so a stop requested during it is noticed here only at the
    // next call; callers wanting a quick stop should keep runs short.
    check_stop();
    return m_datasource->read_int32_run(col, first_row, count, out, present);
}

size_t dm_ref_table::read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                                    uint8_t* present) {
    check_stop();
    return m_datasource->read_int64_run(col, first_row, count, out, present);
}

size_t dm_ref_table::read_double_run(size_t col, size_t first_row, size_t count, double* out,
                                     uint8_t* present) {
    check_stop();
    return m_datasource->read_double_run(col, first_row, count, out, present);
}

void dm_ref_table::read_category_id_run(size_t col, size_t first_row, size_t count, int32_t* out) {
    check_stop();
    m_datasource->read_category_id_run(col, first_row, count, out);
}

size_t dm_ref_table::read_int64_at(size_t col, const size_t* rows, size_t count, int64_t* out,
                                   uint8_t* present) {
    check_stop();
    return m_datasource->read_int64_at(col, rows, count, out, present);
}

size_t dm_ref_table::read_double_at(size_t col, const size_t* rows, size_t count, double* out,
                                    uint8_t* present) {
    check_stop();
    return m_datasource->read_double_at(col, rows, count, out, present);
}

// Delivers ids only and makes no column object, so the column's dictionary is not loaded by it.
void dm_ref_table::read_category_id_at(size_t col, const size_t* rows, size_t count, int32_t* out) {
    check_stop();
    m_datasource->read_category_id_at(col, rows, count, out);
}

}  // namespace qel::dm::processor
