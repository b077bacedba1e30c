// dm_sqldb_param: the description of one SQL statement (table, field names, conditions, limit)
// from which the statement generators (dm_sqldb_sg.h) build their text.
//
// Field names are the result columns of a SELECT, the columns set by an UPDATE or filled by an
// INSERT, in order. Conditions are kept as two parallel lists: the field name and the operator
// text with its placeholder ("= ?", "like ?", "in (?,?)"). Placeholders are always "?": values
// never enter the SQL text, they are bound afterwards (fields first, then conditions).
//
// Names and operators come from the store's own code, never from clients.
//
// Thread safety: a value object; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::dm::util {

class dm_sqldb_param {
  public:
    dm_sqldb_param() = default;
    explicit dm_sqldb_param(const std::string& table_name) : m_table_name(table_name) {}
    dm_sqldb_param(const dm_sqldb_param&) = default;
    dm_sqldb_param& operator=(const dm_sqldb_param&) = default;
    virtual ~dm_sqldb_param();

    void set_table_name(const std::string& table_name) { m_table_name = table_name; }
    const std::string& get_table_name() const { return m_table_name; }

    // A null name fails with DM_DB_FIELD_NAME_IS_INVALID, a null operator with
    // DM_DB_REQUEST_IS_EMPTY.
    void add_field_name(const char* name);
    void add_condition(const char* name, const char* op);
    void add_in_condition(const char* name, size_t count);

    // -1 means "none"; the store itself never sets them.
    void set_row_limit(int64_t limit) { m_row_limit = limit; }
    void set_row_offset(int64_t offset) { m_row_offset = offset; }
    int64_t get_row_limit() const { return m_row_limit; }
    int64_t get_row_offset() const { return m_row_offset; }

    const std::vector<std::string>& get_field_names() const { return m_field_names; }
    const std::vector<std::string>& get_condition_field_names() const { return m_condition_names; }
    const std::vector<std::string>& get_condition_operators() const { return m_condition_ops; }
    bool has_conditions() const { return !m_condition_names.empty(); }

    // Pieces of statement text, appended to `sql`.
    void append_table_name(std::string& sql) const;
    void append_select_field_names(std::string& sql) const;
    void append_update_field_names(std::string& sql) const;
    void append_insert_field_names(std::string& sql) const;
    void append_where_conditions(std::string& sql) const;
    void append_limit(std::string& sql) const;

  private:
    std::string m_table_name;
    std::vector<std::string> m_field_names;
    std::vector<std::string> m_condition_names;
    std::vector<std::string> m_condition_ops;
    int64_t m_row_limit = -1;
    int64_t m_row_offset = -1;
};

}  // namespace qel::dm::util
