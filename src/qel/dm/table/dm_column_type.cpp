/*
 * Maps column type numbers to names and tells valid numbers from others, with one explicit switch
 * for each; a new enumerator has to be added to both.
 */
#include "qel/dm/table/dm_column_type.h"

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::table {

// The values have gaps, so a range test would not do: 20 and 30 are types, 25 is not.
bool is_column_type(int type) {
    switch (type) {
        case int_t:
        case double_t:
        case string_t:
        case category_t:
        case bool_t:
        case timestamp_t:
        case binary_t:
            return true;
        default:
            return false;
    }
}

void column_type_name(int type, std::string& out) {
    switch (type) {
        case int_t:
            out = "int_t";
            return;
        case double_t:
            out = "double_t";
            return;
        case string_t:
            out = "string_t";
            return;
        case category_t:
            out = "category_t";
            return;
        case bool_t:
            out = "bool_t";
            return;
        case timestamp_t:
            out = "timestamp_t";
            return;
        case binary_t:
            out = "binary_t";
            return;
        default:
            break;
    }
    // Reached only by a number outside the enumeration, with out still unchanged.
    util::raise_logged(util::DM_RPC_COLUMN_TYPE_IS_INVALID,
                       "unknown qel::dm::table::dm_column_type_t:", std::to_string(type));
}

}  // namespace qel::dm::table
