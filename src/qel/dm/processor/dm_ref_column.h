// dm_ref_column: one column of a dm_ref_table, made on the column's first use.
//
// Forwards cell reads to the table's datasource (which checks the type) and keeps the column's
// category dictionary in memory once it is first needed, so that a category text costs one id
// read and one array access. A column of another type has no dictionary (entry count 0).
//
// Thread safety: none (owned by one dm_ref_table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/datasource/dm_datasource.h"

namespace qel::dm::processor {

class dm_ref_column {
  public:
    // datasource is not owned and must outlive the column.
    dm_ref_column(datasource::dm_datasource& datasource, size_t column);
    virtual ~dm_ref_column();
    dm_ref_column(const dm_ref_column&) = delete;
    dm_ref_column& operator=(const dm_ref_column&) = delete;

    virtual bool get_int(size_t row, int64_t& out);
    virtual bool get_double(size_t row, double& out);
    // The text of the row's id in the cached dictionary.
    virtual bool get_category_value(size_t row, std::string& out);
    // 0 for a column that is not category_t.
    virtual size_t get_category_num();
    virtual bool get_category_id(size_t row, int& out);
    // False when id is outside the dictionary.
    virtual bool get_category_id_value(int id, std::string& out);

    size_t get_row_num() const { return m_row_num; }
    size_t get_column() const { return m_column; }
    int get_column_type() const { return m_column_type; }
    // The cached dictionary (loads it); empty for other column types.
    const std::vector<std::string>& get_entries();

  private:
    void load_dictionary();

    size_t m_row_num;
    size_t m_entry_num = 0;
    bool m_loaded = false;
    std::vector<std::string> m_entries;
    datasource::dm_datasource& m_datasource;
    size_t m_column;
    int m_column_type;
};

}  // namespace qel::dm::processor
