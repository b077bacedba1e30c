// dm_ref_table: the table object that operations and engine threads open from a table id.
//
// Opening: the registry record of the table id (persistent store) gives the url; the url is opened
// as a column file, or as a multi-file table when its content is a list file (the stored
// datasource type is not consulted). An unknown id is logged as "fail to get_table: unknown
// table_id: table_id=<id>" and fails with DM_RPC_TABLE_ID_IS_INVALID "table_id=<id>"; failures of
// the files pass through. Row count, column count, types and names are read once and cached;
// get_column_index uses a name map in which a repeated name maps to its LAST position (the column
// file itself answers the first).
//
// Reads: get_int, get_double and get_category_id forward to the datasource (type-checked there:
// DM_RPC_COLUMN_TYPE_IS_INVALID); category texts come from the column's dictionary, loaded once
// per column; get_category_num of a non-category column is 0; get_string, get_bool,
// get_timestamp and get_binary_uri_value return false without reading. The bulk reads forward
// to the datasource in one call per run. Positions beyond the columns fail with
// DM_RPC_COLUMN_INDEX_IS_INVALID "column index=" + col.
//
// Stop: every read first checks the stop of the request the object was opened for (the calling
// thread's request when constructed, or the one given to watch_stop by an engine that opens
// tables on threads of its own) and raises its failure once it was asked for.
//
// Lifetime: one request or one engine thread; nothing is cached across objects.
// Thread safety: none; each thread opens its own object for the same table id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/datasource/dm_datasource.h"
#include "qel/dm/processor/dm_ref_column.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_request_stop.h"

namespace qel::dm::processor {

class dm_ref_table : public table::dm_table {
  public:
    // Opens the registered table table_id.
    explicit dm_ref_table(const std::string& table_id);
    // The url registered for table_id; an unknown id fails with DM_RPC_TABLE_ID_IS_INVALID
    // "table_id=<id>".
    static std::string url_of(const std::string& table_id);
    // Wraps an already opened datasource (tools and tests that have no registry).
    explicit dm_ref_table(std::unique_ptr<datasource::dm_datasource> datasource);
    ~dm_ref_table() override;

    size_t get_row_num() const override;
    size_t get_column_num() const override;
    table::dm_column_type_t get_column_type(size_t col) const override;
    bool has_aux_names() const override;
    bool get_aux_name(size_t index, std::string& out) const override;
    bool has_column_names() const override;
    bool get_column_name(size_t col, std::string& out) const override;
    // Unknown name: logs "fail to get_column_index: col_name=<name>", fails with
    // DM_RPC_COLUMN_NAME_IS_INVALID "column name=<name>".
    size_t get_column_index(const std::string& name) const override;

    bool get_int(size_t row, size_t col, int64_t& out) override;
    bool get_double(size_t row, size_t col, double& out) override;
    bool get_string(size_t row, size_t col, std::string& out) override;
    bool get_category_value(size_t row, size_t col, std::string& out) override;
    size_t get_category_num(size_t col) override;
    bool get_category_id(size_t row, size_t col, int& out) override;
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

    // The column object of col, made on first use.
    dm_ref_column& get_column(size_t col);
    // 10 (column file) or 11 (list file), as decided when opened.
    int get_datasource_type() const { return m_datasource_type; }
    void watch_stop(const util::dm_request_stop* stop) { m_stop = stop; }
    datasource::dm_datasource& get_datasource() { return *m_datasource; }

  private:
    void fill_caches();
    void check_column(size_t col) const;

    size_t m_row_num = 0;
    size_t m_column_num = 0;
    std::vector<int> m_column_types;
    std::vector<std::string> m_aux_names;
    std::vector<std::string> m_column_names;
    std::map<std::string, size_t> m_name_map;
    std::vector<std::unique_ptr<dm_ref_column>> m_columns;
    std::unique_ptr<datasource::dm_datasource> m_datasource;
    int m_datasource_type = 0;
    const util::dm_request_stop* m_stop = util::current_request_stop();
    void check_stop() const {
        if (m_stop != nullptr) m_stop->check();
    }
};

}  // namespace qel::dm::processor
