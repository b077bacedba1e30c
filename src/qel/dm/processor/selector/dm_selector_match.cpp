// The matching rules of the selection conditions, one row at a time through the table interface.
// The selector (dm_selector.cpp) evaluates the same rules over runs of rows; both must agree.
//
// A missing int_t or double_t cell matches neither a value set nor a range.
#include <algorithm>
#include <string>

#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/table/dm_table.h"

namespace qel::dm::processor::selector {

using table::category_t;
using table::double_t;
using table::int_t;

bool dm_column_value_in::matches(table::dm_table& table, size_t row) {
    const size_t column = get_column_index();
    const int type = column_type_of(table);
    if (type == int_t) {
        int64_t v = 0;
        if (!table.get_int(row, column, v)) return false;
        return std::find(m_ivals.begin(), m_ivals.end(), v) != m_ivals.end();
    }
    if (type == double_t) {
        double v = 0;
        if (!table.get_double(row, column, v)) return false;
        return std::find(m_dvals.begin(), m_dvals.end(), v) != m_dvals.end();  // NaN: none
    }
    if (type == category_t) {
        std::string text;
        if (!table.get_category_value(row, column, text)) return false;
        return std::find(m_svals.begin(), m_svals.end(), text) != m_svals.end();
    }
    return false;
}

bool dm_column_value_range::matches(table::dm_table& table, size_t row) {
    const size_t column = get_column_index();
    const int type = column_type_of(table);
    double v = 0;
    if (type == int_t) {
        int64_t i = 0;
        if (!table.get_int(row, column, i)) return false;
        v = static_cast<double>(i);
    } else if (type == double_t) {
        if (!table.get_double(row, column, v)) return false;
    } else {
        return false;
    }
    // Both bounds inclusive; a NaN value passes.
    return !((m_has_upper_bound && v > m_upper_bound) || (m_has_lower_bound && v < m_lower_bound));
}

bool dm_column_selectors::matches(table::dm_table& table, size_t row) {
    for (const auto& child : m_conditions) {
        if (!child->matches(table, row)) return false;
    }
    return true;
}

bool dm_row_index::matches(table::dm_table&, size_t row) {
    return std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end();
}

}  // namespace qel::dm::processor::selector
