// dm_multikcf_file: a list file read as one table (datasource type 11).
//
// The list file is a column file whose column 0 ("kcfFiles", category) names one component column
// file per row (a path, or a "file:///" url; relative paths are taken from the working
// directory). The table shows the components' rows one after another in list order, with the
// columns of the first component. Every component must have the same columns as the first (count,
// names, types, in order): a list that breaks this, or names no file, is refused when it is opened
// with DM_RPC_FILEPATH_IS_INVALID; a component that cannot be opened fails the opening with its
// own failure (DM_SYS_FAILED_CREATING_FILE for a missing file).
//
// Category ids form one global space per column: the components' dictionaries one after another.
// get_category_id answers global ids; get_category_id_value takes them. Rows beyond the last
// component make the per-cell getters return false.
//
// Thread safety: none; one object per thread (see dm_table).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel/dm/datasource/dm_datasource.h"
#include "qel/dm/kcf/dm_kcf_file.h"

namespace qel::dm::multikcf {

class dm_multikcf_file : public datasource::dm_datasource {
  public:
    explicit dm_multikcf_file(const std::string& url);
    ~dm_multikcf_file() override;

    int get_datasource_type() const override;
    const std::string& get_url() const { return m_url; }
    size_t get_component_num() const { return m_components.size(); }
    const kcf::dm_kcf_file& get_component(size_t k) const { return *m_components[k]; }

    size_t get_row_num() const override;
    size_t get_column_num() const override;
    table::dm_column_type_t get_column_type(size_t col) const override;
    bool has_aux_names() const override;
    bool get_aux_name(size_t index, std::string& out) const override;
    bool has_column_names() const override;
    bool get_column_name(size_t col, std::string& out) const override;
    size_t get_column_index(const std::string& name) const override;

    bool get_int(size_t row, size_t col, int64_t& out) override;
    bool get_double(size_t row, size_t col, double& out) override;
    bool get_string(size_t row, size_t col, std::string& out) override;
    bool get_category_value(size_t row, size_t col, std::string& out) override;
    size_t get_category_num(size_t col) override;
    bool get_category_id(size_t row, size_t col, int& out) override;
    // An id outside the global dictionary fails with DM_SYS_UNKNOWN_ERROR.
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

  private:
    // The component holding global row (row < get_row_num()).
    size_t component_of_row(size_t row) const;
    // First global category id of each component for col, and the total at the end (n + 1
    // entries); loads every component's dictionary of col on first use.
    const std::vector<size_t>& category_starts(size_t col);
    // Calls piece(k, local_first, rows, at) for the parts of a run that lie in each component.
    template <typename Piece>
    void for_each_component(size_t first_row, size_t count, Piece&& piece) const;
    void check_columns_match(size_t k) const;

    std::string m_url;
    std::unique_ptr<kcf::dm_kcf_file> m_list;
    std::vector<std::unique_ptr<kcf::dm_kcf_file>> m_components;
    // First global row of each component, and the row count at the end (n + 1 entries).
    std::vector<size_t> m_row_starts;
    // Per column, empty until its first category access.
    std::vector<std::vector<size_t>> m_category_starts;
};

}  // namespace qel::dm::multikcf
