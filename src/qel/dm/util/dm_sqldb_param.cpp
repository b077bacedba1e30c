/*
 * Collects the parts of one SQL statement and renders them as text fragments that a caller strings
 * together. The add methods fill the field list and the two condition lists in call order, and the
 * append methods walk those lists in the same order, which fixes the position of every
 * placeholder. Missing names are logged and raised as dm_exception before the fragment concerned
 * is written.
 */
#include "qel/dm/util/dm_sqldb_param.h"

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::util {

namespace {

void require_field_name(const char* name) {
    if (name == nullptr) {
        DM_LOG(error) << "p_field_name is null";
        throw dm_exception(DM_DB_FIELD_NAME_IS_INVALID, "fieldname is null");
    }
}

void require_field_names(const std::vector<std::string>& names, const char* operation) {
    if (names.empty()) {
        DM_LOG(error) << "no field names for " << operation << "()";
        throw dm_exception(DM_DB_NO_FIELD_NAME);
    }
}

// Puts commas between the items only and the suffix after each one: a and b with " = ?" give "a =
// ?,b = ?".
void append_joined(std::string& sql, const std::vector<std::string>& items, const char* suffix) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) sql += ',';
        sql += items[i];
        sql += suffix;
    }
}

}  // namespace

dm_sqldb_param::~dm_sqldb_param() = default;

void dm_sqldb_param::add_field_name(const char* name) {
    require_field_name(name);
    m_field_names.emplace_back(name);
}

void dm_sqldb_param::add_condition(const char* name, const char* op) {
    require_field_name(name);
    if (op == nullptr) {
        DM_LOG(error) << "p_op_exp is null";
        throw dm_exception(DM_DB_REQUEST_IS_EMPTY);
    }
    // Both lists grow together, because append_where_conditions pairs name and operator by index.
    m_condition_names.emplace_back(name);
    m_condition_ops.emplace_back(std::string(op) + " ?");
}

void dm_sqldb_param::add_in_condition(const char* name, size_t count) {
    require_field_name(name);
    // A count of 3 gives "in (?,?,?)" and takes three bind positions, which shifts the index of
    // every later condition.
    std::string op = "in (";
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) op += ',';
        op += '?';
    }
    op += ')';
    m_condition_names.emplace_back(name);
    m_condition_ops.push_back(std::move(op));
}

void dm_sqldb_param::append_table_name(std::string& sql) const {
    if (m_table_name.empty()) {
        DM_LOG(error) << "no table name for append_table_name()";
        throw dm_exception(DM_DB_TABLE_NAME_IS_INVALID, "no table name");
    }
    sql += ' ';
    sql += m_table_name;
}

void dm_sqldb_param::append_select_field_names(std::string& sql) const {
    require_field_names(m_field_names, "append_select_field_names");
    append_joined(sql, m_field_names, "");
}

void dm_sqldb_param::append_update_field_names(std::string& sql) const {
    require_field_names(m_field_names, "append_update_field_names");
    append_joined(sql, m_field_names, " = ?");
}

void dm_sqldb_param::append_insert_field_names(std::string& sql) const {
    require_field_names(m_field_names, "append_insert_field_names");
    // One placeholder per field, in field order: a and b give " ( a,b) VALUES (?,?)".
    sql += " ( ";
    append_joined(sql, m_field_names, "");
    sql += ") VALUES (";
    for (size_t i = 0; i < m_field_names.size(); ++i) {
        if (i != 0) sql += ',';
        sql += '?';
    }
    sql += ')';
}

void dm_sqldb_param::append_where_conditions(std::string& sql) const {
    for (size_t i = 0; i < m_condition_names.size(); ++i) {
        if (i != 0) sql += " AND ";
        // The parentheses keep each condition whole when several are joined with AND.
        sql += '(';
        sql += m_condition_names[i];
        sql += ' ';
        sql += m_condition_ops[i];
        sql += ')';
    }
}

void dm_sqldb_param::append_limit(std::string& sql) const {
    if (m_row_limit < 0 && m_row_offset < 0) return;
    sql += " LIMIT ";
    if (m_row_limit < 0) {
        // In SQLite's comma form the offset comes first, and a negative count means no upper
        // bound. Offset 5 alone gives " LIMIT 5,-1 "; offset 20 with limit 10 gives " LIMIT 20,10
        // ".
        sql += std::to_string(m_row_offset) + ",-1 ";
    } else if (m_row_offset < 0) {
        sql += std::to_string(m_row_limit) + " ";
    } else {
        sql += std::to_string(m_row_offset) + "," + std::to_string(m_row_limit) + " ";
    }
}

}  // namespace qel::dm::util
