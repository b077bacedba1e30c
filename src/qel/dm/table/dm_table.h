// dm_table: the one interface through which engines and operations read a data set.
//
// A rectangular table of rows 0..get_row_num()-1 and typed columns 0..get_column_num()-1 (types
// in dm_column_type.h). Cells are read one at a time by row and column position; a value getter
// returns false for a missing cell (an int_t cell holding -2147483648, a double_t cell holding
// +/-infinity; category cells are never missing) and still sets its out value. Reading with a
// getter that does not fit the column's type fails with DM_RPC_COLUMN_TYPE_IS_INVALID (column
// files) or returns false (reference tables), as each implementation documents.
//
// Row numbers are always rows of the underlying data set. Positions outside the table are
// reported as DM_RPC_COLUMN_INDEX_IS_INVALID / DM_RPC_ROW_INDEX_IS_INVALID by file-backed tables;
// no implementation reads outside its file.
//
// The 19 operations (slot 0, the destructor, to slot 18) come first in this fixed order. After
// them, the bulk reads copy a contiguous run of rows (read_*_run) or a list of rows (read_*_at) of
// one column into a typed buffer with the same missing-value rules, at one virtual call per run;
// file-backed tables read them straight from the mapping. The defaults here go through the
// per-cell getters.
//
// Thread safety: none. A table object (and every pointer it hands out) belongs to one thread;
// a cell read may move the mapped window and fill caches. Parallel engines open one table object
// per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::table {

class dm_table {
  public:
    dm_table() = default;
    dm_table(const dm_table&) = delete;
    dm_table& operator=(const dm_table&) = delete;

    // slot 0: releases whatever the table opened.
    virtual ~dm_table();

    // slots 1-3
    virtual size_t get_row_num() const = 0;
    virtual size_t get_column_num() const = 0;
    virtual dm_column_type_t get_column_type(size_t col) const = 0;

    // slots 4-5: a second, optional list of names; empty for every table kind.
    virtual bool has_aux_names() const = 0;
    virtual bool get_aux_name(size_t index, std::string& out) const = 0;

    // slots 6-8
    virtual bool has_column_names() const = 0;
    virtual bool get_column_name(size_t col, std::string& out) const = 0;
    // Unknown name: DM_RPC_COLUMN_NAME_IS_INVALID "column name=" + name.
    virtual size_t get_column_index(const std::string& name) const = 0;

    // slots 9-11
    virtual bool get_int(size_t row, size_t col, int64_t& out) = 0;
    virtual bool get_double(size_t row, size_t col, double& out) = 0;
    virtual bool get_string(size_t row, size_t col, std::string& out) = 0;

    // slots 12-15: category cells hold an id into the column's dictionary (texts indexed from 0).
    virtual bool get_category_value(size_t row, size_t col, std::string& out) = 0;
    virtual size_t get_category_num(size_t col) = 0;
    virtual bool get_category_id(size_t row, size_t col, int& out) = 0;
    // False when id is outside the dictionary (reference tables); see each implementation.
    virtual bool get_category_id_value(size_t col, int id, std::string& out) = 0;

    // slots 16-18: no table kind stores such columns.
    virtual bool get_bool(size_t row, size_t col, bool& out) = 0;
    virtual bool get_timestamp(size_t row, size_t col, int64_t& out) = 0;  // out: ms since epoch
    virtual bool get_binary_uri_value(size_t row, size_t col, std::string& out) = 0;

    // Bulk reads of rows [first_row, first_row + count) of column col into out[0..count).
    // A missing cell still gets its stored value; present (when not null) receives 1 for a value
    // and 0 for a missing cell. Each returns the number of missing cells. The column must have
    // the matching type (the same check and failure as the per-cell getter); a run reaching
    // beyond get_row_num() fails with DM_RPC_ROW_INDEX_IS_INVALID before anything is read.
    // read_int32_run suits column files, whose integers are 32-bit; read_int64_run widens.
    virtual size_t read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                                  uint8_t* present);
    virtual size_t read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                                  uint8_t* present);
    virtual size_t read_double_run(size_t col, size_t first_row, size_t count, double* out,
                                   uint8_t* present);
    // Category ids in the id space of get_category_id.
    virtual void read_category_id_run(size_t col, size_t first_row, size_t count, int32_t* out);

    // Bulk reads of the rows rows[0..count) (any order, repeats allowed) of column col into
    // out[0..count), with the same rules as the run reads; a row at or beyond get_row_num() fails
    // with DM_RPC_ROW_INDEX_IS_INVALID before anything is read.
    virtual size_t read_int64_at(size_t col, const size_t* rows, size_t count, int64_t* out,
                                 uint8_t* present);
    virtual size_t read_double_at(size_t col, const size_t* rows, size_t count, double* out,
                                  uint8_t* present);
    virtual void read_category_id_at(size_t col, const size_t* rows, size_t count, int32_t* out);

  protected:
    // DM_RPC_ROW_INDEX_IS_INVALID unless [first_row, first_row + count) lies within rows.
    static void check_row_run(size_t first_row, size_t count, size_t rows);
    // DM_RPC_ROW_INDEX_IS_INVALID unless every rows[i] lies below row_num.
    static void check_rows(const size_t* rows, size_t count, size_t row_num);
};

}  // namespace qel::dm::table
