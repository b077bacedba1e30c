// Short builders of the store's statement descriptions: a table, its field names and "="
// conditions, in the order in which the placeholders are then bound.
//
// Thread safety: free functions without shared state.
#pragma once

#include <initializer_list>

#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"

namespace qel::dm::persistent {

inline util::dm_sqldb_param make_param(const char* table, std::initializer_list<const char*> fields,
                                       std::initializer_list<const char*> conditions) {
    util::dm_sqldb_param param(table);
    for (const char* field : fields) param.add_field_name(field);
    for (const char* condition : conditions) param.add_condition(condition, "=");
    return param;
}

inline util::dm_sqldb_param make_insert(const char* table,
                                        std::initializer_list<const char*> fields) {
    return make_param(table, fields, {});
}

inline util::dm_sqldb_param make_select(const char* table,
                                        std::initializer_list<const char*> fields,
                                        std::initializer_list<const char*> conditions) {
    return make_param(table, fields, conditions);
}

inline util::dm_sqldb_param make_count(const char* table,
                                       std::initializer_list<const char*> conditions) {
    return make_param(table, {}, conditions);
}

inline util::dm_sqldb_param make_delete(const char* table,
                                        std::initializer_list<const char*> conditions) {
    return make_param(table, {}, conditions);
}

}  // namespace qel::dm::persistent
