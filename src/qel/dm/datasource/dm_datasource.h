// dm_datasource: common base of the file-backed tables (a column file, a list of column files).
//
// Adds the datasource type (dm_datasource_type.h: 10 for a column file, 11 for a list file) and
// check_column_type, which every value getter of a column file calls before it reads.
//
// Thread safety: none (see dm_table).
#pragma once

#include <cstddef>
#include <vector>

#include "qel/dm/table/dm_table.h"

namespace qel::dm::datasource {

class dm_datasource : public virtual table::dm_table {
  public:
    ~dm_datasource() override;

    virtual int get_datasource_type() const = 0;

    // Returns when column col has the expected type. Otherwise logs "invalid retrieving value
    // from a column: expected column type=<type> expected columntype=<expected>" and fails with
    // DM_RPC_COLUMN_TYPE_IS_INVALID, the message being the column's type number. A position
    // beyond the columns fails with DM_RPC_COLUMN_INDEX_IS_INVALID "column index=" + col.
    void check_column_type(size_t col, table::dm_column_type_t expected) {
        // Every cell read passes here; the common case stays inline.
        if (col < m_column_types.size() && m_column_types[col] == expected) return;
        check_column_type_slow(col, expected);
    }

  private:
    void check_column_type_slow(size_t col, table::dm_column_type_t expected);

    // Filled from get_column_type on first use; a table's types never change once opened.
    std::vector<int> m_column_types;
    bool m_column_types_loaded = false;
};

}  // namespace qel::dm::datasource
