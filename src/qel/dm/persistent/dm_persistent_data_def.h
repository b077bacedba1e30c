// dm_persistent_data_def: the layout of "persistent_data.db" and its upkeep at start-up.
//
// initialize() runs once per process start, right after the connection is opened and before any
// other use of the store: it creates the tables of a new database, converts a database of
// the previous layout (table_tbl without datasource_type: registered tables survive, proxy state
// is discarded, assoc data stays), and writes the version rows "db_schema" = "2.0" and
// "exe" = "20170419.1". Statements run one by one; failures raise the dm_sqldb errors, and
// steps already run stay done. Two steps are one transaction each, because processes of one
// installation start together and may be killed: the conversion from the previous layout, and
// the delete + insert of a version row.
//
// A new file gets the seven tables of the layout and nothing else, so that every process reading
// the file finds the layout it expects. derived_table_tbl, which records which session's request
// made each derived table (table_id, session_id) so that "delete_session" can remove them, is
// created only when `derived_table_records` is given ("delete_derived_tables_with_session"), for
// new and existing files alike (a file opened with it off before gains it then); it is never
// dropped. The store copes with a file without it: derived tables then have no session.
//
// Row lists in index_array columns are BLOBs of index_num unsigned 64-bit little-endian numbers.
//
// Thread safety: initialize() takes the persistent data manager's lock; the forms given a
// connection are as that connection (one thread at a time).
#pragma once

#include <string>

namespace qel::dm::util {
class dm_sqldb;
}

namespace qel::dm::persistent {

class dm_persistent_data_def {
  public:
    dm_persistent_data_def() = delete;

    // On the persistent data manager's connection.
    static void initialize(bool derived_table_records = false);
    static void initialize(util::dm_sqldb& db, bool derived_table_records = false);

    // Writes a version row: deletes the row of that type, then inserts, in one exclusive
    // transaction.
    static void write_version(util::dm_sqldb& db, const char* type, const char* version);
    // False when there is no row of that type.
    static bool read_version(util::dm_sqldb& db, const char* type, std::string& version);

    static constexpr const char* DATABASE_FILE_NAME = "persistent_data.db";
    static constexpr const char* DB_SCHEMA_TYPE = "db_schema";
    static constexpr const char* DB_SCHEMA_VERSION = "2.0";
    static constexpr const char* EXE_TYPE = "exe";
    static constexpr const char* EXE_VERSION = "20170419.1";

    static constexpr const char* CREATE_VERSION_TBL =
        "CREATE TABLE IF NOT EXISTS dm_version_tbl (type CHAR(50) PRIMARY KEY NOT NULL, version "
        "CHAR(50) NOT NULL );";
    static constexpr const char* CREATE_ASSOC_TBL =
        "CREATE TABLE IF NOT EXISTS assoc_tbl (assoc_id CHAR(50) PRIMARY KEY NOT NULL, json TEXT "
        "NOT NULL );";
    static constexpr const char* CREATE_CONDITION_TBL =
        "CREATE TABLE IF NOT EXISTS condition_tbl (proxy_id CHAR(50) NOT NULL, condition_type_id, "
        "condition_exp TEXT NOT NULL );";
    static constexpr const char* CREATE_CELL_PROPERTY_TBL =
        "CREATE TABLE IF NOT EXISTS cell_property_tbl (proxy_id CHAR(50) NOT NULL, column_name "
        "TEXT NOT NULL, row_pos INTEGER NOT NULL, type_name TEXT NOT NULL, property_json TEXT NOT "
        "NULL );";
    static constexpr const char* CREATE_PROXY_TBL =
        "CREATE TABLE IF NOT EXISTS proxy_tbl (proxy_id CHAR(50) PRIMARY KEY NOT NULL, client_id "
        "CHAR(50) NOT NULL, session_id CHAR(50) NOT NULL, parent_proxy_id CHAR(50), table_id "
        "CHAR(50) )";
    static constexpr const char* CREATE_PROXY_INDEX_TBL =
        "CREATE TABLE IF NOT EXISTS proxy_index_tbl (proxy_id CHAR(50) NOT NULL, type INTEGER NOT "
        "NULL, index_num INTEGER NOT NULL, index_array BLOB NOT NULL );";
    static constexpr const char* CREATE_TABLE_TBL =
        "CREATE TABLE IF NOT EXISTS table_tbl (table_id CHAR(50) PRIMARY KEY NOT NULL, url TEXT "
        "NOT NULL, datasource_type INTEGER NOT NULL, is_external INTEGER NOT NULL, index_num "
        "INTEGER NOT NULL, index_array BLOB )";
    static constexpr const char* DERIVED_TABLE_TBL = "derived_table_tbl";
    static constexpr const char* CREATE_DERIVED_TABLE_TBL =
        "CREATE TABLE IF NOT EXISTS derived_table_tbl (table_id CHAR(50) PRIMARY KEY NOT NULL, "
        "session_id CHAR(50) NOT NULL )";
    static constexpr const char* CREATE_DERIVED_TABLE_SESSION_IDX =
        "CREATE INDEX IF NOT EXISTS derived_table_tbl_session_idx ON derived_table_tbl(session_id)";
};

}  // namespace qel::dm::persistent
