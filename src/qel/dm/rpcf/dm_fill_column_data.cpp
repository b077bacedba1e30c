#include "qel/dm/rpcf/dm_fill_column_data.h"

#include <cmath>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::rpcf {

namespace {

struct requested_column {
    size_t position;
    table::dm_column_type_t type;
    util::dm_assoc_array* values;  // null when no data is written
};

void append_value(processor::dm_ref_table& table, size_t row, const requested_column& column,
                  std::string& text) {
    util::dm_assoc_array& values = *column.values;
    switch (column.type) {
        case table::int_t: {
            int64_t value = 0;
            if (table.get_int(row, column.position, value)) {
                values.append_int(value);
            } else {
                values.append_null();
            }
            break;
        }
        case table::double_t: {
            double value = 0.0;
            if (table.get_double(row, column.position, value) && std::isfinite(value)) {
                values.append_real(value);
            } else {
                values.append_null();
            }
            break;
        }
        case table::string_t:
            values.append_null();
            break;
        case table::category_t:
            if (table.get_category_value(row, column.position, text)) {
                values.append_string(text);
            } else {
                values.append_null();
            }
            break;
        default:
            break;
    }
}

}  // namespace

void fill_column_data(const std::string& proxy_id, int64_t start_row_pos, int64_t max_row_num,
                      util::dm_assoc_array* column_names, util::dm_assoc_node* data,
                      std::vector<size_t>& rows) {
    std::string table_id;
    persistent::dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    processor::dm_ref_table table(table_id);

    std::vector<requested_column> columns;
    if (column_names != nullptr) {
        for (uint32_t i = 0; i < column_names->size(); ++i) {
            const std::string name = column_names->get_string(i);
            requested_column column;
            column.position = table.get_column_index(name);
            column.type = table.get_column_type(column.position);
            column.values = data != nullptr ? data->add_array(name) : nullptr;
            columns.push_back(column);
        }
    }

    const uint64_t limit =
        max_row_num < 0 ? table.get_row_num() : static_cast<uint64_t>(max_row_num);
    persistent::dm_result_range window;
    window.set_max_row_num(static_cast<size_t>(limit));
    if (start_row_pos != 0) window.set_start_row_seq(static_cast<size_t>(start_row_pos));
    processor::get_proxy_rows(proxy_id, window, rows);

    if (data == nullptr) return;
    std::string text;
    for (size_t row : rows) {
        for (const requested_column& column : columns) append_value(table, row, column, text);
    }
}

void append_column_entries(const table::dm_table& table, uint64_t start, uint64_t max, bool names,
                           util::dm_assoc_array& out) {
    const size_t count = table.get_column_num();
    std::string text;
    uint64_t written = 0;
    for (uint64_t col = start; col < count && written < max; ++col, ++written) {
        if (names) {
            if (!table.get_column_name(static_cast<size_t>(col), text)) text.clear();
        } else {
            table::column_type_name(table.get_column_type(static_cast<size_t>(col)), text);
        }
        out.append_string(text);
    }
}

}  // namespace qel::dm::rpcf
