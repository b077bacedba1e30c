// dm_row_copier: copies rows of a table into volatile tables with the same columns, for the
// operations that derive tables from a proxy's rows (groups by key, the selection as a table).
//
// add_columns(out) gives out one column per column of the table (same names, types and order;
// or per column of the given list, in its order);
// a type other than int_t, double_t and category_t fails as dm_volatile_column does
// (DM_RPC_COLUMN_TYPE_IS_INVALID). append_rows(rows, count, out) then appends the cells of those
// rows, in order, to the columns of the table last prepared by add_columns: integers and reals
// as the file holds them (a missing cell stays missing when written), category cells as their
// texts (an id outside the dictionary as the empty text).
//
// Columns are read in batches (one run read for consecutive rows, one read by positions
// otherwise); each category id's text is looked up once per destination table, so a copy costs
// no allocation per row and nothing in proportion to the dictionary per table.
//
// Thread safety: none; one object per thread, like the table it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/table/dm_table.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::processor {

class dm_row_copier {
  public:
    explicit dm_row_copier(table::dm_table& table);
    // Copies only the given columns, in this order.
    dm_row_copier(table::dm_table& table, std::vector<size_t> columns);

    void add_columns(volatile_data::dm_volatile_table& out);
    void append_rows(const size_t* rows, size_t count, volatile_data::dm_volatile_table& out);

  private:
    // Per category column: the destination id of each source id, valid where its stamp is the
    // current generation (one generation per destination table).
    struct category_map {
        std::vector<int> destination;
        std::vector<uint32_t> stamp;
    };

    table::dm_table& m_table;
    // The source column of each copied column.
    std::vector<size_t> m_columns;
    std::vector<std::string> m_names;
    std::vector<int> m_types;
    std::vector<category_map> m_categories;
    uint32_t m_generation = 0;
};

}  // namespace qel::dm::processor
