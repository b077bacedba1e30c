// Read-change-write and check-delete of an assoc data document, each in one transaction; cell
// properties stored as one transaction per list and deleted with optional restrictions.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_persistent_sql.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"
#include "qel/dm/util/dm_sqldb_transaction.h"

namespace qel::dm::persistent {

bool dm_persistent_data_manager::change_assoc_data(const std::string& assoc_id,
                                                   const dm_assoc_data_change& change) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // Exclusive from the read on: another process's change of the same document waits until this
    // one is committed and then reads its result.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    util::dm_assoc_data document;
    if (!load_assoc_data(assoc_id, *document.get_root())) return false;
    change(*document.get_root());
    update_assoc_data(assoc_id, *document.get_root());
    transaction.commit();
    return true;
}

bool dm_persistent_data_manager::delete_assoc_data_if_present(const std::string& assoc_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    if (!has_assoc_data(assoc_id)) return false;
    delete_assoc_data(assoc_id);
    transaction.commit();
    return true;
}

void dm_persistent_data_manager::store_cell_property_data_list(
    const std::string& proxy_id, const std::string& type_name,
    const std::vector<dm_cell_property_entry>& entries) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // One commit for the whole list instead of one per record; the inserts join it.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    for (const dm_cell_property_entry& entry : entries) {
        store_cell_property_data(proxy_id, entry.column_name, entry.row_pos, type_name,
                                 *entry.property);
    }
    transaction.commit();
}

void dm_persistent_data_manager::delete_cell_property_data(
    const std::string& proxy_id, const std::vector<std::string>* column_names,
    const std::string* type_name) {
    if (column_names != nullptr && column_names->empty()) return;
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    {
        util::dm_sqldb_param param("cell_property_tbl");
        param.add_condition("proxy_id", "=");
        if (column_names != nullptr) {
            if (column_names->size() == 1) {
                param.add_condition("column_name", "=");
            } else {
                param.add_in_condition("column_name", column_names->size());
            }
        }
        if (type_name != nullptr) param.add_condition("type_name", "=");
        util::dm_sqldb_sg_delete statement(db, param);
        int index = 0;
        db.bind_string(index++, proxy_id);
        if (column_names != nullptr) {
            for (const std::string& name : *column_names) db.bind_string(index++, name);
        }
        if (type_name != nullptr) db.bind_string(index++, *type_name);
        statement.execute();
    }
    DM_LOG(trace) << "<<<dm_persistent_data_manager::delete_cell_property_data()";
}

}  // namespace qel::dm::persistent
