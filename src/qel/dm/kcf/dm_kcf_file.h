// dm_kcf_file: one column file read as a table (datasource type 10).
//
// Opening reads and checks the header only (dm_kcf_file_meta_info); the data mapping is made by
// the first cell read, and column readers and category dictionaries on the first use of their
// column. Dictionaries are placed one after another, so the first use of category column c loads
// the dictionaries of every category column before c as well.
//
// Getters check the column's type first (DM_RPC_COLUMN_TYPE_IS_INVALID with the column's type
// number; always for get_string, get_bool, get_timestamp, get_binary_uri_value), then the position:
// a column beyond the header fails with DM_RPC_COLUMN_INDEX_IS_INVALID "column index=" + col, a
// row beyond the header with DM_RPC_ROW_INDEX_IS_INVALID "row index=" + row. A category cell whose
// id is outside its dictionary fails with DM_RPC_FILEPATH_IS_INVALID.
//
// The bulk run reads of a large file read and fill the contiguous copies of its columns that the
// column copy cache keeps (dm_kcf_column_copy.h): the first scan of a column copies its cells out
// of the records as it passes, later scans read 4 or 8 bytes a row; the bulk reads of row lists
// read the copy where its blocks are filled, and fill the blocks of rows that lie close together.
// Answers are the same either way.
//
// Thread safety: none; one object per thread (see dm_table).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel/dm/datasource/dm_datasource.h"
#include "qel/dm/kcf/dm_kcf_column.h"
#include "qel/dm/kcf/dm_kcf_column_copy.h"
#include "qel/dm/kcf/dm_kcf_file_meta_info.h"
#include "qel/dm/util/dm_mmf.h"

namespace qel::dm::kcf {

class dm_kcf_file : public datasource::dm_datasource {
  public:
    // url: a path, or a "file:///" url (see util::url_to_path).
    explicit dm_kcf_file(const std::string& url);
    ~dm_kcf_file() override;

    int get_datasource_type() const override;
    const std::string& get_url() const { return m_url; }
    const dm_kcf_file_meta_info& get_meta_info() const { return *m_meta_info; }

    size_t get_row_num() const override;
    size_t get_column_num() const override;
    table::dm_column_type_t get_column_type(size_t col) const override;
    bool has_aux_names() const override;
    bool get_aux_name(size_t index, std::string& out) const override;
    bool has_column_names() const override;
    bool get_column_name(size_t col, std::string& out) const override;
    // The first column with that name.
    size_t get_column_index(const std::string& name) const override;

    bool get_int(size_t row, size_t col, int64_t& out) override;
    bool get_double(size_t row, size_t col, double& out) override;
    bool get_string(size_t row, size_t col, std::string& out) override;
    bool get_category_value(size_t row, size_t col, std::string& out) override;
    size_t get_category_num(size_t col) override;
    bool get_category_id(size_t row, size_t col, int& out) override;
    // False (out untouched) for an id outside the dictionary.
    bool get_category_id_value(size_t col, int id, std::string& out) override;
    bool get_bool(size_t row, size_t col, bool& out) override;
    bool get_timestamp(size_t row, size_t col, int64_t& out) override;
    bool get_binary_uri_value(size_t row, size_t col, std::string& out) override;

    size_t read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                          uint8_t* present) override;
    size_t read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                          uint8_t* present) override;
    size_t read_double_run(size_t col, size_t first_row, size_t count, double* out,
                           uint8_t* present) override;
    void read_category_id_run(size_t col, size_t first_row, size_t count, int32_t* out) override;
    size_t read_int64_at(size_t col, const size_t* rows, size_t count, int64_t* out,
                         uint8_t* present) override;
    size_t read_double_at(size_t col, const size_t* rows, size_t count, double* out,
                          uint8_t* present) override;
    void read_category_id_at(size_t col, const size_t* rows, size_t count, int32_t* out) override;

  private:
    void check_row(size_t row) const;
    dm_kcf_column& value_column(size_t col);
    // Makes (and loads) the category readers of every category column up to col.
    dm_kcf_category_column& category_column(size_t col);
    int32_t read_category_id(dm_kcf_category_column& column, size_t row, size_t col);
    // Calls visit(pointer, rows) for consecutive pieces of the run, each inside one window.
    template <typename Visit>
    void for_each_piece(dm_kcf_column& column, uint64_t cell_size, size_t first_row, size_t count,
                        Visit&& visit);
    // The contiguous copy of column col (cells of cell_size bytes) when the copy cache keeps one
    // for this file, else null; looked up on the first bulk read of the column.
    dm_kcf_column_copy* column_copy(size_t col, uint64_t cell_size);
    // Copies block b of column col out of the records into cells (claimed by the caller); false
    // when the cells break the format (category ids outside the dictionary).
    bool fill_block(dm_kcf_column& column, size_t col, const dm_kcf_column_copy& copy, size_t b,
                    char* cells);
    // The cells of block b of the copy: filled already, or filled now by this reader when no
    // other reader is at it; null when another reader is filling it or its cells break the
    // format.
    const char* filled_or_claimed(dm_kcf_column& column, size_t col, dm_kcf_column_copy& copy,
                                  size_t b);
    // Fills the empty blocks that rows fall in when the rows lie close together (at least 64 of
    // them, one in 64 rows of their span or more: a batch of a filtered list, not a page of
    // scattered rows, which would copy whole blocks for a few cells).
    void fill_blocks_of(dm_kcf_column& column, size_t col, dm_kcf_column_copy* copy,
                        const size_t* rows, size_t count);
    // Calls visit(p, stride, rows, at) for consecutive pieces of the run: from the column's copy
    // where its blocks are filled (filling a block first when no other reader is at it), from the
    // records otherwise.
    template <typename Visit>
    void for_each_run_piece(dm_kcf_column& column, size_t col, uint64_t cell_size, size_t first_row,
                            size_t count, Visit&& visit);

    // Destruction order matters: the column readers refer to the mapping.
    std::string m_url;
    std::unique_ptr<util::dm_mmf> m_mmf;
    std::unique_ptr<dm_kcf_file_meta_info> m_meta_info;
    std::vector<std::unique_ptr<dm_kcf_column>> m_columns;
    std::vector<std::shared_ptr<dm_kcf_column_copy>> m_copies;
    std::vector<uint8_t> m_copy_sought;  // per column: the cache was asked
};

}  // namespace qel::dm::kcf
