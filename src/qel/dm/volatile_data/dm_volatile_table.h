// dm_volatile_table: a table held in memory while an operation builds it (statistics results,
// groups of rows, merged and stacked tables), written afterwards as a derived column file.
//
// The table owns an ordered list of dm_volatile_column (added by name and type), a small JSON
// document (an empty object until filled; its root view is made on first use) and the list of
// source rows that becomes the index array of the derived table. It is not a dm_table.
//
// The row count is that of the first column; finalize() pads every column to it (the writer
// writes only that many rows, so a longer column keeps rows that are never written).
//
// Thread safety: none; a volatile table belongs to the one request that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/volatile_data/dm_volatile_column.h"

namespace qel::dm::volatile_data {

class dm_volatile_table {
  public:
    dm_volatile_table();
    virtual ~dm_volatile_table();

    dm_volatile_table(const dm_volatile_table&) = delete;
    dm_volatile_table& operator=(const dm_volatile_table&) = delete;

    // Makes a column (failures as dm_volatile_column's constructor) and appends it; returns the
    // new number of columns.
    size_t add_column(int type, const char* name);
    size_t add_column(int type, const std::string& name);

    // The first column whose name has the same bytes, or null.
    dm_volatile_column* find_column(const std::string& name) const;

    size_t get_column_num() const { return columns_.size(); }
    // Column at position index (index < get_column_num()).
    dm_volatile_column* get_column(size_t index) const { return columns_.at(index).get(); }

    // Number of values of the first column; 0 without columns.
    size_t get_row_num() const;

    // Pads every column to get_row_num() rows; missing integers and reals become 0.
    void finalize();

    util::dm_assoc_node* get_document_root() { return document_.get_root(); }
    util::dm_assoc_data& get_document() { return document_; }

    // The future index array of the derived table; producers append to it directly.
    std::vector<uint64_t>& source_rows() { return source_rows_; }
    const std::vector<uint64_t>& source_rows() const { return source_rows_; }

  private:
    std::vector<std::unique_ptr<dm_volatile_column>> columns_;
    util::dm_assoc_data document_;
    std::vector<uint64_t> source_rows_;
};

}  // namespace qel::dm::volatile_data
