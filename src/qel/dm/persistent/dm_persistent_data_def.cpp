#include "qel/dm/persistent/dm_persistent_data_def.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_sqldb.h"
#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"
#include "qel/dm/util/dm_sqldb_transaction.h"

namespace qel::dm::persistent {

namespace {

// The previous layout kept resource_url and table_type; the proxy state of that layout is not
// carried over.
constexpr const char* k_conversion_before_create[] = {
    "ALTER TABLE table_tbl RENAME TO old_table_tbl",
};
constexpr const char* k_conversion_after_create[] = {
    "INSERT INTO table_tbl(table_id,url,datasource_type,is_external,index_num,index_array) "
    "SELECT table_id,resource_url,table_type,is_external,index_num,index_array FROM "
    "old_table_tbl",
    "DROP TABLE old_table_tbl",
    "DROP TABLE proxy_tbl",
};
constexpr const char* k_conversion_clear[] = {
    "DELETE FROM condition_tbl",
    "DELETE FROM cell_property_tbl",
    "DELETE FROM proxy_index_tbl",
};

// What the proxy tree walks, clean-ups and registrations look up. Indexes change nothing that a
// reader of the file sees; IF NOT EXISTS gives them to stores made before them as well.
constexpr const char* k_create_indexes[] = {
    "CREATE INDEX IF NOT EXISTS proxy_tbl_parent_idx ON proxy_tbl(parent_proxy_id)",
    "CREATE INDEX IF NOT EXISTS proxy_tbl_client_idx ON proxy_tbl(client_id)",
    "CREATE INDEX IF NOT EXISTS proxy_tbl_session_idx ON proxy_tbl(session_id)",
    "CREATE INDEX IF NOT EXISTS condition_tbl_proxy_idx ON condition_tbl(proxy_id)",
    "CREATE INDEX IF NOT EXISTS proxy_index_tbl_proxy_idx ON proxy_index_tbl(proxy_id)",
    // Registering a table looks its url up first; derived tables add a record per call.
    "CREATE INDEX IF NOT EXISTS table_tbl_url_idx ON table_tbl(url)",
    // Removing a session's derived tables asks whether a proxy still views each.
    "CREATE INDEX IF NOT EXISTS proxy_tbl_table_idx ON proxy_tbl(table_id)",
};

// One exclusive transaction: a process killed half-way through, or a second process converting
// at the same moment, must not leave the registry renamed away or converted twice.
void convert_previous_layout(util::dm_sqldb& db) {
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    if (db.has_column("table_tbl", "datasource_type")) return;  // converted meanwhile
    for (const char* sql : k_conversion_before_create) db.exec_statement(sql);
    db.exec_statement(dm_persistent_data_def::CREATE_TABLE_TBL);
    for (const char* sql : k_conversion_after_create) db.exec_statement(sql);
    db.exec_statement(dm_persistent_data_def::CREATE_PROXY_TBL);
    for (const char* sql : k_conversion_clear) db.exec_statement(sql);
    transaction.commit();
}

}  // namespace

void dm_persistent_data_def::initialize(bool derived_table_records) {
    util::dm_thread_lock_scope scope(dm_persistent_data_manager::get_lock());
    initialize(dm_persistent_data_manager::get_sqldb(), derived_table_records);
}

void dm_persistent_data_def::initialize(util::dm_sqldb& db, bool derived_table_records) {
    DM_LOG(trace) << "qel::dm::persistent::dm_persistent_data_def::initialize()";
    if (!db.has_table("table_tbl")) {
        db.exec_statement(CREATE_VERSION_TBL);
        write_version(db, DB_SCHEMA_TYPE, DB_SCHEMA_VERSION);
        for (const char* sql : {CREATE_ASSOC_TBL, CREATE_CONDITION_TBL, CREATE_CELL_PROPERTY_TBL,
                                CREATE_PROXY_TBL, CREATE_PROXY_INDEX_TBL, CREATE_TABLE_TBL}) {
            db.exec_statement(sql);
        }
    } else {
        if (!db.has_column("table_tbl", "datasource_type")) convert_previous_layout(db);
        if (!db.has_table("dm_version_tbl")) {
            db.exec_statement(CREATE_VERSION_TBL);
            write_version(db, DB_SCHEMA_TYPE, DB_SCHEMA_VERSION);
        }
        std::string schema_version;
        if (read_version(db, DB_SCHEMA_TYPE, schema_version) &&
            schema_version != DB_SCHEMA_VERSION) {
            write_version(db, DB_SCHEMA_TYPE, DB_SCHEMA_VERSION);
        }
    }
    // Not part of the layout above: only a server that removes a session's derived tables needs
    // it, and a file made or opened without it gains it here.
    if (derived_table_records) {
        db.exec_statement(CREATE_DERIVED_TABLE_TBL);
        db.exec_statement(CREATE_DERIVED_TABLE_SESSION_IDX);
    }
    for (const char* sql : k_create_indexes) db.exec_statement(sql);
    write_version(db, EXE_TYPE, EXE_VERSION);
}

void dm_persistent_data_def::write_version(util::dm_sqldb& db, const char* type,
                                           const char* version) {
    // Delete and insert in one transaction: two processes starting together would otherwise
    // insert the same key twice and one of them would fail to start.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    {
        util::dm_sqldb_param param("dm_version_tbl");
        param.add_condition("type", "=");
        util::dm_sqldb_sg_delete statement(db, param);
        db.bind_string(0, type);
        statement.execute();
    }
    util::dm_sqldb_param param("dm_version_tbl");
    param.add_field_name("type");
    param.add_field_name("version");
    util::dm_sqldb_sg_insert statement(db, param);
    db.bind_string(0, type);
    db.bind_string(1, version);
    statement.execute();
    transaction.commit();
}

bool dm_persistent_data_def::read_version(util::dm_sqldb& db, const char* type,
                                          std::string& version) {
    util::dm_sqldb_param param("dm_version_tbl");
    param.add_field_name("version");
    param.add_condition("type", "=");
    util::dm_sqldb_sg_select statement(db, param);
    db.bind_string(0, type);
    if (!db.exec_prepare_statement()) return false;
    return db.get_column_string(0, version);
}

}  // namespace qel::dm::persistent
