/*
 * Copies cells of a proxy's table into JSON arrays, one per column name, and lists the names or
 * types of its columns. Both fill functions first resolve the requested columns to positions,
 * types and target arrays, then walk the rows and append cell by cell. An unknown column name
 * therefore fails before any cell is read.
 */
#include "qel/dm/rpcf/dm_fill_column_data.h"

#include <cmath>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::rpcf {

namespace {

// A column looked up once per request, so that the row loops need no search by name. The array
// belongs to the caller's data node, which must outlive this record.
struct requested_column {
    size_t position;
    table::dm_column_type_t type;
    util::dm_assoc_array* values;  // null when no data is written
};

void append_value(processor::dm_ref_table& table, size_t row, const requested_column& column,
                  std::string& text) {
    // Requires a target array: fill_column_data returns before its row loop when there is no data
    // node, and fill_rows_column_data always has one.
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
            // A NaN or infinite cell takes the null branch too, so the array still gets one entry
            // for this row and stays aligned with the row list.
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

std::vector<requested_column> resolve_columns(processor::dm_ref_table& table,
                                              util::dm_assoc_array* column_names,
                                              util::dm_assoc_node* data) {
    std::vector<requested_column> columns;
    if (column_names != nullptr) {
        for (uint32_t i = 0; i < column_names->size(); ++i) {
            const std::string name = column_names->get_string(i);
            requested_column column;
            column.position = table.get_column_index(name);
            column.type = table.get_column_type(column.position);
            // Arrays are added while names are still being resolved, so when a later name is
            // unknown, data already holds empty arrays for the earlier ones. If a name is
            // requested twice, cells 5 and 8 come out as 5, 5, 8, 8.
            column.values = data != nullptr ? data->add_array(name) : nullptr;
            columns.push_back(column);
        }
    }
    return columns;
}

}  // namespace

void fill_rows_column_data(const std::string& proxy_id, util::dm_assoc_array& column_names,
                           const std::vector<size_t>& rows, util::dm_assoc_node& data) {
    processor::dm_ref_table table(proxy_table_id(proxy_id));
    const std::vector<requested_column> columns = resolve_columns(table, &column_names, &data);
    // One buffer serves all category cells, which saves a new string per cell.
    std::string text;
    for (size_t row : rows) {
        for (const requested_column& column : columns) append_value(table, row, column, text);
    }
}

void fill_column_data(const std::string& proxy_id, int64_t start_row_pos, int64_t max_row_num,
                      util::dm_assoc_array* column_names, util::dm_assoc_node* data,
                      std::vector<size_t>& rows) {
    processor::dm_ref_table table(proxy_table_id(proxy_id));

    // Resolved even when data is null, so a bad name is reported before the row list is worked
    // out.
    const std::vector<requested_column> columns = resolve_columns(table, column_names, data);

    // A maximum of 0 is a real limit and gives no rows; only a negative one is replaced by the row
    // count.
    const uint64_t limit =
        max_row_num < 0 ? table.get_row_num() : static_cast<uint64_t>(max_row_num);
    persistent::dm_result_range window;
    window.set_max_row_num(static_cast<size_t>(limit));
    if (start_row_pos != 0) window.set_start_row_seq(static_cast<size_t>(start_row_pos));
    processor::get_proxy_rows(proxy_id, window, rows);

    // Without a data node the caller still gets the window's rows, which were filled in just
    // above.
    if (data == nullptr) return;
    std::string text;
    for (size_t row : rows) {
        for (const requested_column& column : columns) append_value(table, row, column, text);
    }
}

void answer_column_entries(dm_rpc_parameter& param, const char* key, bool names) {
    const std::string proxy_id = event_proxy_id(param);
    const processor::dm_ref_table table(proxy_table_id(proxy_id));
    util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
    // Taken as unsigned values: a negative start gives an empty list, a negative maximum means no
    // limit.
    const uint64_t start = request->has_key("start_column_pos")
                               ? static_cast<uint64_t>(request->get_int("start_column_pos"))
                               : 0;
    const uint64_t max = request->has_key("max_column_num")
                             ? static_cast<uint64_t>(request->get_int("max_column_num"))
                             : table.get_column_num();
    // Built apart and copied in whole, so that a failure sends nothing of it.
    util::dm_assoc_data answer;
    util::dm_assoc_array* entries = answer.get_root()->add_array(key);
    const size_t count = table.get_column_num();
    std::string text;
    uint64_t written = 0;
    // With 4 columns, start 2 and max 3, columns 2 and 3 are written and the column count ends the
    // loop. A start of -1 has become the largest 64-bit value, so the first test already fails.
    for (uint64_t col = start; col < count && written < max; ++col, ++written) {
        if (names) {
            // The buffer may still hold the previous column's name, so it is emptied to keep that
            // name from being repeated here.
            if (!table.get_column_name(static_cast<size_t>(col), text)) text.clear();
        } else {
            table::column_type_name(table.get_column_type(static_cast<size_t>(col)), text);
        }
        entries->append_string(text);
    }
    param.get_response_param()->set_array(key, entries);
}

}  // namespace qel::dm::rpcf
