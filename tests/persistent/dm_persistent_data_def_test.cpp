// The layout of a new database, the conversion from the previous layout and the version rows.
#include "qel/dm/persistent/dm_persistent_data_def.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "support/dm_log_capture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_def;
using qel::dm::persistent::dm_persistent_data_manager;
using namespace qel::dm::test;

// What SQLite keeps of a creation statement: without "IF NOT EXISTS" and the final semicolon.
std::string stored_form(std::string sql) {
    // 14 is the length of the phrase with its trailing space. The phrase must be present: replace
    // throws when find has no match.
    sql.replace(sql.find("IF NOT EXISTS "), 14, "");
    if (sql.back() == ';') sql.pop_back();
    return sql;
}

// A type without a row gives an empty text, which the repair cases use as an expected value.
std::string version_of(const std::string& path, const std::string& type) {
    return query_text(path, "SELECT version FROM dm_version_tbl WHERE type = '" + type + "'");
}

// Every row of every table, as one text: what a start must leave unchanged.
std::string dump(const std::string& path, const std::vector<std::string>& tables) {
    std::string all;
    for (const std::string& table : tables) {
        const std::string columns =
            query_text(path, "SELECT group_concat(name) FROM pragma_table_info('" + table + "')");
        // The rowid comes first, so a row that was deleted and inserted again can show up as a
        // change. quote matters as well: a bare NULL would turn the whole joined row into NULL,
        // and group_concat would leave it out.
        std::string row = "quote(rowid)";
        size_t start = 0;
        // Splits the column list at its commas. For "a,b" the pieces are [0,1) and [2,3); min
        // turns the failed search for a last comma into the length 3, and start becomes 4, which
        // ends the loop.
        while (start <= columns.size()) {
            const size_t end = std::min(columns.find(',', start), columns.size());
            row += "||','||quote(" + columns.substr(start, end - start) + ")";
            start = end + 1;
        }
        all += table + ":" +
               query_text(path, "SELECT group_concat(" + row + ", ';') FROM " + table) + "\n";
    }
    return all;
}

class dm_persistent_data_def_test : public ::testing::Test {
  protected:
    // The same path on each call, so a test can start the manager on one file several times.
    std::string path() { return dir_.file("persistent_data.db"); }
    dm_test_temp_dir dir_;
};

// The seven tables of the layout; derived_table_tbl only when derived tables record their
// session ("delete_derived_tables_with_session"), so that other readers of a file made without it
// find exactly the layout they expect.
TEST_F(dm_persistent_data_def_test, new_database_gets_seven_tables_and_two_versions) {
    struct table_case {
        const char* name;
        const char* creation;
    };
    const table_case layout[] = {
        {"dm_version_tbl", dm_persistent_data_def::CREATE_VERSION_TBL},
        {"assoc_tbl", dm_persistent_data_def::CREATE_ASSOC_TBL},
        {"condition_tbl", dm_persistent_data_def::CREATE_CONDITION_TBL},
        {"cell_property_tbl", dm_persistent_data_def::CREATE_CELL_PROPERTY_TBL},
        {"proxy_tbl", dm_persistent_data_def::CREATE_PROXY_TBL},
        {"proxy_index_tbl", dm_persistent_data_def::CREATE_PROXY_INDEX_TBL},
        {"table_tbl", dm_persistent_data_def::CREATE_TABLE_TBL},
    };
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "with derived table records" : "without derived table records");
        // Each pass needs an empty directory; otherwise the second start would find the database
        // of the first.
        dm_test_temp_dir dir;
        const std::string file = dir.file("persistent_data.db");
        // The capture has to exist before initialize runs, or the trace lines checked at the end
        // would be missed.
        dm_log_capture log;
        dm_persistent_data_manager::initialize(file, records);
        for (const table_case& t : layout) {
            // SQLite keeps the text of the creation statement, so one comparison covers column
            // names, types, keys and their order.
            EXPECT_EQ(query_text(file, std::string("SELECT sql FROM sqlite_master WHERE name = '") +
                                           t.name + "'"),
                      stored_form(t.creation))
                << t.name;
        }
        // The empty text means that no such table exists.
        EXPECT_EQ(
            query_text(file, "SELECT sql FROM sqlite_master WHERE name = 'derived_table_tbl'"),
            records ? stored_form(dm_persistent_data_def::CREATE_DERIVED_TABLE_TBL) : "");
        // The total also catches a table that the list above does not know: seven, plus one with
        // the records.
        EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"),
                  records ? 8 : 7);
        // A session's derived tables are found without reading every record.
        EXPECT_EQ(query_int(file,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name = 'derived_table_tbl_session_idx'"),
                  records ? 1 : 0);
        // Registrations find a url without reading every table record.
        EXPECT_EQ(query_int(file,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name = 'table_tbl_url_idx'"),
                  1);
        // Exactly one row for the layout and one for the program.
        EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM dm_version_tbl"), 2);
        EXPECT_EQ(version_of(file, "db_schema"), "2.0");
        EXPECT_EQ(version_of(file, "exe"), "20170419.1");
        EXPECT_TRUE(
            log.has("trace", "qel::dm::persistent::dm_persistent_data_manager::initialize()"));
        EXPECT_TRUE(log.has("trace", "qel::dm::persistent::dm_persistent_data_def::initialize()"));
    }
}

TEST_F(dm_persistent_data_def_test, previous_layout_keeps_tables_and_drops_proxy_state) {
    // A database marked 1.0, in which table_tbl still calls its columns resource_url and
    // table_type. Tables created from the current constants have the same layout in both versions.
    // Each table that depends on a proxy holds a row for p1, so that its removal can be seen, and
    // assoc_tbl holds a row that has to stay.
    const char* old_layout[] = {
        "CREATE TABLE dm_version_tbl (type CHAR(50) PRIMARY KEY NOT NULL, version CHAR(50) NOT "
        "NULL )",
        "INSERT INTO dm_version_tbl VALUES ('db_schema', '1.0')",
        "CREATE TABLE table_tbl (table_id CHAR(50) PRIMARY KEY NOT NULL, resource_url TEXT NOT "
        "NULL, table_type INTEGER NOT NULL, is_external INTEGER NOT NULL, index_num INTEGER NOT "
        "NULL, index_array BLOB )",
        "INSERT INTO table_tbl VALUES ('t1', 'file:///data/a.kcf', 10, 1, 0, NULL)",
        "INSERT INTO table_tbl VALUES ('t2', 'file:///data/b.kcf', 11, 0, 1, x'0500000000000000')",
        "CREATE TABLE proxy_tbl (proxy_id CHAR(50) PRIMARY KEY NOT NULL, session_id CHAR(50), "
        "table_id CHAR(50), parent_id CHAR(50) )",
        "INSERT INTO proxy_tbl VALUES ('p1', 's1', 't1', NULL)",
        dm_persistent_data_def::CREATE_CONDITION_TBL,
        "INSERT INTO condition_tbl VALUES ('p1', 20, '{}')",
        dm_persistent_data_def::CREATE_CELL_PROPERTY_TBL,
        "INSERT INTO cell_property_tbl VALUES ('p1', 'c', 1, 'color', '{}')",
        dm_persistent_data_def::CREATE_PROXY_INDEX_TBL,
        "INSERT INTO proxy_index_tbl VALUES ('p1', 20, 0, x'')",
        dm_persistent_data_def::CREATE_ASSOC_TBL,
        "INSERT INTO assoc_tbl VALUES ('a1', '{\"k\":1}')",
    };
    // Later checks mean nothing on a half-built layout, so a failing statement ends the test.
    for (const char* sql : old_layout) ASSERT_EQ(exec_sql(path(), sql), 0) << sql;

    dm_persistent_data_manager::initialize(path());

    // The values now stand under url and datasource_type. quote keeps t1 in the result, since its
    // NULL index would otherwise make the whole joined row NULL, and it shows the blob of t2 byte
    // for byte.
    EXPECT_EQ(query_text(path(),
                         "SELECT group_concat(table_id || ',' || url || ',' || "
                         "datasource_type || ',' || is_external || ',' || index_num || "
                         "',' || quote(index_array), ';') FROM table_tbl"),
              "t1,file:///data/a.kcf,10,1,0,NULL;t2,file:///data/b.kcf,11,0,1,X'0500000000000000'");
    // proxy_tbl must match the current creation statement exactly, so the old table with its fewer
    // constraints or columns cannot simply have been emptied.
    EXPECT_EQ(query_text(path(), "SELECT sql FROM sqlite_master WHERE name = 'proxy_tbl'"),
              stored_form(dm_persistent_data_def::CREATE_PROXY_TBL));
    // The rows of the three other tables belong to proxies by id, so they go together with the
    // proxies.
    for (const char* table :
         {"proxy_tbl", "condition_tbl", "cell_property_tbl", "proxy_index_tbl"}) {
        EXPECT_EQ(query_int(path(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    // Associated documents do not hang on a proxy and survive the conversion.
    EXPECT_EQ(query_int(path(), "SELECT COUNT(*) FROM assoc_tbl"), 1);
    // No table of this name may be left over once the conversion is done.
    EXPECT_EQ(query_int(path(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old_table_tbl'"),
              0);
    EXPECT_EQ(version_of(path(), "db_schema"), "2.0");
    EXPECT_EQ(version_of(path(), "exe"), "20170419.1");

    std::string url;
    int64_t type = 0;
    bool external = false;
    // The converted rows must also be readable through the manager, not just by SQL. ASSERT is
    // used because the values below are only filled on success.
    ASSERT_TRUE(dm_persistent_data_manager::load_table_data("t2", url, type, external));
    EXPECT_EQ(type, 11);
    std::vector<size_t> rows;
    dm_persistent_data_manager::load_table_index("t2", rows);
    // The eight bytes of the blob, lowest first, read back as the single row number 5.
    EXPECT_EQ(rows, std::vector<size_t>{5});
}

TEST_F(dm_persistent_data_def_test, existing_database_repairs_only_the_version_rows) {
    struct repair_case {
        const char* name;
        std::vector<std::string> before;  // statements on top of a fresh current layout
        std::string schema_version;       // expected afterwards ("" = no row)
        int64_t tables;                   // expected table count afterwards
    };
    // A missing version table comes back with its rows, and a differing layout version is set to
    // 2.0. A deleted layout row stays absent, and so does a dropped assoc_tbl, which leaves 7 - 1
    // = 6 tables.
    const repair_case cases[] = {
        {"no_version_table", {"DROP TABLE dm_version_tbl"}, "2.0", 7},
        {"other_schema_version",
         {"UPDATE dm_version_tbl SET version = '1.5' WHERE type = 'db_schema'"},
         "2.0",
         7},
        {"no_schema_row", {"DELETE FROM dm_version_tbl WHERE type = 'db_schema'"}, "", 7},
        {"no_assoc_table", {"DROP TABLE assoc_tbl"}, "2.0", 6},
    };
    for (const repair_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_test_temp_dir dir;
        const std::string file = dir.file("persistent_data.db");
        dm_persistent_data_manager::initialize(file);
        // The old value proves that the second start writes the exe row. This runs before the
        // case's own statements because the first case drops the table it updates.
        ASSERT_EQ(exec_sql(file, "UPDATE dm_version_tbl SET version = 'old' WHERE type = 'exe'"),
                  0);
        for (const std::string& sql : c.before) ASSERT_EQ(exec_sql(file, sql), 0) << sql;
        // The file exists by now, so this start takes the path for an existing database.
        dm_persistent_data_manager::initialize(file);
        EXPECT_EQ(version_of(file, "db_schema"), c.schema_version);
        EXPECT_EQ(version_of(file, "exe"), "20170419.1");
        EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"),
                  c.tables);
    }
}

TEST_F(dm_persistent_data_def_test, second_start_changes_nothing_but_the_exe_row) {
    dm_persistent_data_manager::initialize(path());
    std::string proxy_id;
    dm_persistent_data_manager::store_table_data("t1", "file:///a.kcf", 10, true);
    dm_persistent_data_manager::store_table_data_proxy("s", "c", "t1", proxy_id);
    // The row order is deliberately not ascending, so a start that sorted or rebuilt the index
    // would change the dump.
    dm_persistent_data_manager::store_proxy_index(proxy_id, {3, 1, 2});
    // dm_version_tbl is left out because its exe row is expected to change.
    const std::vector<std::string> tables = {"assoc_tbl", "condition_tbl",   "cell_property_tbl",
                                             "proxy_tbl", "proxy_index_tbl", "table_tbl"};
    const std::string before = dump(path(), tables);
    ASSERT_EQ(exec_sql(path(), "UPDATE dm_version_tbl SET version = 'x' WHERE type = 'exe'"), 0);
    dm_persistent_data_manager::initialize(path());
    EXPECT_EQ(dump(path(), tables), before);
    EXPECT_EQ(version_of(path(), "exe"), "20170419.1");
    EXPECT_EQ(version_of(path(), "db_schema"), "2.0");
}

// A store opened without derived table records: derived tables register as ever and have no
// session; nothing is recorded or removed. Turned on later, the store gains the empty table (and
// keeps everything else); turned off again, the table stays, and so do its records.
TEST_F(dm_persistent_data_def_test, derived_table_records_come_with_the_setting) {
    // Without the second argument no derived table records are kept, as the count of 7 below
    // confirms.
    dm_persistent_data_manager::initialize(path());
    std::string old_table;
    dm_persistent_data_manager::register_derived_table("file:///d/old.kcf", "s1", old_table);
    // A failed lookup must leave the output as it was, and this text would show an overwrite.
    std::string session = "unchanged";
    EXPECT_FALSE(dm_persistent_data_manager::load_derived_table_session(old_table, session));
    EXPECT_EQ(session, "unchanged");
    std::vector<std::string> ids, urls;
    // With nothing recorded, the clean-up of s1 finds no table, although one was registered under
    // that session.
    dm_persistent_data_manager::delete_session_derived_tables("s1", ids, urls);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(urls.empty());
    EXPECT_TRUE(dm_persistent_data_manager::has_table_data(old_table));
    EXPECT_EQ(query_int(path(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 7);

    const std::vector<std::string> tables = {"proxy_tbl", "table_tbl"};
    // The new table is not part of the dump, since it does not exist until the next start.
    const std::string before = dump(path(), tables);
    dm_persistent_data_manager::initialize(path(), true);
    EXPECT_EQ(dump(path(), tables), before);
    EXPECT_EQ(query_text(path(), "SELECT sql FROM sqlite_master WHERE name = 'derived_table_tbl'"),
              stored_form(dm_persistent_data_def::CREATE_DERIVED_TABLE_TBL));
    EXPECT_EQ(query_int(path(), "SELECT COUNT(*) FROM derived_table_tbl"), 0);
    // Turning the setting on does not add a record for a table registered earlier.
    EXPECT_FALSE(dm_persistent_data_manager::load_derived_table_session(old_table, session));
    std::string new_table;
    dm_persistent_data_manager::register_derived_table("file:///d/new.kcf", "s1", new_table);
    ASSERT_TRUE(dm_persistent_data_manager::load_derived_table_session(new_table, session));
    EXPECT_EQ(session, "s1");
    // The table made before has no session and outlives its session's clean-up.
    dm_persistent_data_manager::delete_session_derived_tables("s1", ids, urls);
    // Both tables were registered for s1, but only new_table has a record, so it alone is removed
    // and reported.
    EXPECT_EQ(ids, std::vector<std::string>{new_table});
    EXPECT_TRUE(dm_persistent_data_manager::has_table_data(old_table));

    std::string later;
    dm_persistent_data_manager::register_derived_table("file:///d/later.kcf", "s2", later);
    dm_persistent_data_manager::initialize(path());
    // The one record is that of the s2 table, because the record of new_table went with the
    // clean-up of s1.
    EXPECT_EQ(query_int(path(), "SELECT COUNT(*) FROM derived_table_tbl"), 1);
    // The lookup goes by the table in the file, so it still answers after a start without the
    // setting.
    ASSERT_TRUE(dm_persistent_data_manager::load_derived_table_session(later, session));
    EXPECT_EQ(session, "s2");
}

TEST_F(dm_persistent_data_def_test, failed_open_leaves_the_manager_uninitialized) {
    // The directory does not exist, so the file cannot be created. The manager is used through
    // static calls and may still be open from an earlier test; after the failure it must not go on
    // with that database.
    EXPECT_THROW(dm_persistent_data_manager::initialize(dir_.file("no/such/dir/x.db")),
                 qel::dm::util::dm_exception);
    dm_log_capture log;
    auto e = capture_dm_exception([] { dm_persistent_data_manager::has_table_data("t"); });
    EXPECT_EQ(e.last_code(), "DM_DB_IS_NOT_INITIALIZED");
    // The exception carries only the code and an empty detail; the readable sentence goes to the
    // log.
    EXPECT_EQ(e.messages().back(), "");
    EXPECT_TRUE(log.has("error", "dm_persistent_data_manager is not initialized"));
}

TEST_F(dm_persistent_data_def_test, terminate_only_logs) {
    dm_persistent_data_manager::initialize(path());
    dm_log_capture log;
    dm_persistent_data_manager::terminate();
    EXPECT_TRUE(log.has("info", "qel::dm::persistent::dm_persistent_data_manager::terminate()"));
    // An ordinary false for an unknown table shows that the database is still open. A closed
    // manager would throw DM_DB_IS_NOT_INITIALIZED, as in the test above.
    EXPECT_FALSE(dm_persistent_data_manager::has_table_data("t"));  // still working
}

}  // namespace
