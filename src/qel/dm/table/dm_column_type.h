// Column types of tables and their names.
//
// dm_column_type_t values are stored as int (in the registry, in conditions, on the wire); the
// names are what get_column_types answers. Column files hold only int_t, double_t and category_t.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>

namespace qel::dm::table {

enum dm_column_type_t : int {
    int_t = 10,
    double_t = 20,
    string_t = 30,
    category_t = 40,
    bool_t = 50,
    timestamp_t = 60,
    binary_t = 70,
};

// Writes the enumerator's name ("int_t", ...) into out. Any other value is logged and fails with
// DM_RPC_COLUMN_TYPE_IS_INVALID, the message being the number.
void column_type_name(int type, std::string& out);

// True for the values of dm_column_type_t.
bool is_column_type(int type);

}  // namespace qel::dm::table
