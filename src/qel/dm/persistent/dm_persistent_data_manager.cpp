// Lifecycle, table registry and proxy tree of the persistent data manager. Conditions, row
// indexes, assoc data and cell properties are in dm_persistent_data_manager_state.cpp.
#include "qel/dm/persistent/dm_persistent_data_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qel/dm/persistent/dm_persistent_data_def.h"
#include "qel/dm/persistent/dm_persistent_sql.h"
#include "qel/dm/persistent/dm_proxy_tree.h"
#include "qel/dm/persistent/dm_row_blob.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_sqldb_transaction.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::persistent {

namespace {

// State of the one store of the process: the path last given to initialize(), the open connection
// and the installed detector. They are file-level rather than members, and are read and replaced
// under get_lock(), which hands out the same lock as lock_.
std::string g_path GUARDED_BY(dm_persistent_data_manager::get_lock());
std::unique_ptr<util::dm_sqldb> g_db GUARDED_BY(dm_persistent_data_manager::get_lock());
dm_datasource_type_detector g_detector GUARDED_BY(dm_persistent_data_manager::get_lock());

}  // namespace

// One lock for the connection and for the state above. It has to be re-entrant: store_proxy_on(),
// for example, holds it while it calls has_table_data() and insert_proxy(), which take it again,
// and the public methods call each other freely in the same way.
util::dm_thread_lock dm_persistent_data_manager::lock_;

util::dm_thread_lock& dm_persistent_data_manager::get_lock() {
    return lock_;
}

// Raises DM_DB_IS_NOT_INITIALIZED while no connection is open. The reference stays good until the
// next initialize() replaces the connection, so callers take the lock first and keep it for as
// long as they use the reference or a statement made on it.
util::dm_sqldb& dm_persistent_data_manager::get_sqldb() {
    if (!g_db) {
        DM_LOG(error) << "dm_persistent_data_manager is not initialized";
        throw util::dm_exception(util::DM_DB_IS_NOT_INITIALIZED);
    }
    return *g_db;
}

// --- lifecycle
// -------------------------------------------------------------------------------------

void dm_persistent_data_manager::initialize(const std::string& path, bool derived_table_records) {
    initialize(path, util::dm_sqldb_retry_policy{}, derived_table_records);
}

void dm_persistent_data_manager::initialize(const std::string& path,
                                            const util::dm_sqldb_retry_policy& policy,
                                            bool derived_table_records) {
    util::dm_thread_lock_scope scope(lock_);
    DM_LOG(trace) << "qel::dm::persistent::dm_persistent_data_manager::initialize()";
    g_path = path;
    // The old connection is closed before the new one is opened, so two are not open at once when
    // the same path is given again. If opening throws, g_db stays empty and get_sqldb() raises
    // until an initialize() succeeds.
    g_db.reset();
    g_db = std::make_unique<util::dm_sqldb>(path, policy);
    // Runs on the new connection while the lock is still held, so no other thread meets the store
    // before its tables exist and its layout has been converted.
    dm_persistent_data_def::initialize(*g_db, derived_table_records);
}

void dm_persistent_data_manager::terminate() {
    util::dm_thread_lock_scope scope(lock_);
    DM_LOG(info) << "qel::dm::persistent::dm_persistent_data_manager::terminate()";
}

// Returns a copy, so the caller can use the path after the lock is released. It is empty before
// the first initialize().
std::string dm_persistent_data_manager::get_path() {
    util::dm_thread_lock_scope scope(lock_);
    return g_path;
}

// --- table registry ------------------------------------------------------------------------------

void dm_persistent_data_manager::store_table_data(const std::string& table_id,
                                                  const std::string& url, int64_t datasource_type,
                                                  bool is_external) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_insert statement(
        db, make_insert("table_tbl",
                        {"table_id", "url", "datasource_type", "is_external", "index_num"}));
    db.bind_string(0, table_id);
    db.bind_string(1, url);
    db.bind_int64(2, datasource_type);
    db.bind_int64(3, is_external ? 1 : 0);
    // A table without a row list has index_num 0 and leaves index_array NULL. load_table_index()
    // reads that as an empty list and does not touch the BLOB column.
    db.bind_int64(4, 0);
    statement.execute();
}

void dm_persistent_data_manager::store_table_data_with_index(const std::string& table_id,
                                                             const std::string& url,
                                                             const std::vector<size_t>& rows) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    // Declared before the statement and therefore destroyed after it, so the buffer given to
    // bind_row_blob() is still alive when execute() runs.
    std::vector<unsigned char> scratch;
    util::dm_sqldb_sg_insert statement(
        db, make_insert("table_tbl", {"table_id", "url", "datasource_type", "is_external",
                                      "index_num", "index_array"}));
    db.bind_string(0, table_id);
    db.bind_string(1, url);
    db.bind_int64(2, DM_DATASOURCE_TYPE_KCF);
    db.bind_int64(3, 0);
    // index_num must be the number of entries in the BLOB, because load_table_index() checks one
    // against the other. Three rows give index_num 3 and a BLOB of 24 bytes, 8 for each row
    // number.
    db.bind_int64(4, static_cast<int64_t>(rows.size()));
    bind_row_blob(db, 5, rows, scratch);
    statement.execute();
}

bool dm_persistent_data_manager::has_table_data(const std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_count statement(db, make_count("table_tbl", {"table_id"}));
    db.bind_string(0, table_id);
    return statement.count() > 0;
}

// Returns false for an unknown table_id and then leaves the output arguments as they were, so
// callers must test the result before using them.
bool dm_persistent_data_manager::load_table_data(const std::string& table_id, std::string& url,
                                                 int64_t& datasource_type, bool& is_external) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_select statement(
        db, make_select("table_tbl", {"url", "datasource_type", "is_external"}, {"table_id"}));
    db.bind_string(0, table_id);
    if (!db.exec_prepare_statement()) return false;
    db.get_column_string(0, url);
    // A NULL type is reported as 0 instead of being read as a number. The column is declared NOT
    // NULL in the current layout, so rows written through it do not come this way.
    datasource_type = db.is_column_null(1) ? 0 : db.get_column_int64(1);
    is_external = db.get_column_int64(2) == 1;
    return true;
}

// Looks a table up by url. The url column has no unique constraint, so several rows may match; the
// loop then keeps the id of the last row returned. Without a match table_id is left unchanged,
// which lets register_table() pass its caller's argument straight in.
bool dm_persistent_data_manager::load_table_id(const std::string& url, std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_select statement(db, make_select("table_tbl", {"table_id"}, {"url"}));
    db.bind_string(0, url);
    bool found = false;
    while (db.exec_prepare_statement()) {
        std::string id;
        db.get_column_string(0, id);
        table_id = std::move(id);
        found = true;
    }
    return found;
}

// Replaces rows with the stored row list. An unknown table_id and a NULL index_num are both errors
// with the same code, while a count of 0 is a normal result: the table has no row list and rows
// stays empty.
void dm_persistent_data_manager::load_table_index(const std::string& table_id,
                                                  std::vector<size_t>& rows) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    rows.clear();
    util::dm_sqldb_sg_select statement(
        db, make_select("table_tbl", {"index_array", "index_num"}, {"table_id"}));
    db.bind_string(0, table_id);
    if (!db.exec_prepare_statement()) {
        util::raise_logged(util::DM_RPC_TABLE_ID_IS_INVALID,
                           "fail to get table_tbl: ", "table_id=" + util::log_text(table_id));
    }
    if (db.is_column_null(1)) {
        util::raise_logged(util::DM_RPC_TABLE_ID_IS_INVALID, "fail to get table_tbl index_num: ",
                           "table_id=" + util::log_text(table_id));
    }
    const int64_t count = db.get_column_int64(1);
    if (count <= 0) return;
    const util::dm_sqldb_blob blob = db.get_column_blob(0);
    // The count and the BLOB come from separate columns, so they are compared before decoding;
    // with a BLOB that is too short, decoding by the count would read past its end. A count of 3,
    // for example, needs exactly 24 bytes.
    if (!blob_size_matches(blob.size, count)) {
        const std::string expected = expected_blob_size_text(count);
        DM_LOG(error) << "blob read error: read size= = " << blob.size
                      << " / expected size = " << expected;
        throw util::dm_exception(
            util::DM_DB_FAILED_READING_BLOB,
            "read size=" + std::to_string(blob.size) + " expected size=" + expected);
    }
    decode_row_blob(blob.data, static_cast<uint64_t>(count), rows);
}

// Removes just the table_tbl row. A session record in derived_table_tbl is deleted separately by
// the callers that need it, in the same transaction. An unknown table_id deletes nothing and is
// not an error.
void dm_persistent_data_manager::delete_table_data(const std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_delete statement(db, make_delete("table_tbl", {"table_id"}));
    db.bind_string(0, table_id);
    statement.execute();
}

// Replaces the detector for later calls. A registration already running works on its own copy and
// is not affected. With an empty detector, register_external_table() still answers known urls but
// refuses new ones.
void dm_persistent_data_manager::set_datasource_type_detector(dm_datasource_type_detector detect) {
    util::dm_thread_lock_scope scope(lock_);
    g_detector = std::move(detect);
}

void dm_persistent_data_manager::register_external_table(const std::string& url,
                                                         std::string& table_id) {
    dm_datasource_type_detector detect;
    {
        util::dm_thread_lock_scope scope(get_lock());
        if (!g_detector) {
            // Only a new url needs the detector; a known one is answered without it.
            if (load_table_id(url, table_id)) return;
            DM_LOG(error) << "register_external_table: no datasource type detector installed: url="
                          << util::log_text(url);
            throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR,
                                     "no datasource type detector: url=" + url);
        }
        // Copied under the lock and used after it is released, so the detector can read its file
        // without holding up other requests, and another thread may install a new one in the
        // meantime.
        detect = g_detector;
    }
    register_table(url, nullptr, 0, true, &detect, "", table_id);
}

void dm_persistent_data_manager::register_external_table(const std::string& url,
                                                         const dm_datasource_type_detector& detect,
                                                         std::string& table_id) {
    register_table(url, nullptr, 0, true, &detect, "", table_id);
}

// The session is recorded only when this call creates the table. If the url is already registered,
// the existing id is returned and the record, if there is one, keeps the session it had.
void dm_persistent_data_manager::register_derived_table(const std::string& url,
                                                        const std::string& session_id,
                                                        std::string& table_id) {
    register_table(url, nullptr, DM_DATASOURCE_TYPE_KCF, false, nullptr, session_id, table_id);
}

void dm_persistent_data_manager::register_derived_table_with_index(const std::string& url,
                                                                   const std::vector<size_t>& rows,
                                                                   const std::string& session_id,
                                                                   std::string& table_id) {
    register_table(url, &rows, DM_DATASOURCE_TYPE_KCF, false, nullptr, session_id, table_id);
}

// Returns false both when the file has no derived_table_tbl and when the table has no record in
// it, so a caller cannot tell the two apart. In both cases session_id is left unchanged.
bool dm_persistent_data_manager::load_derived_table_session(const std::string& table_id,
                                                            std::string& session_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    // derived_table_tbl is optional in a file, and a SELECT on a table that does not exist fails
    // when it is prepared, so its presence is asked first.
    if (!db.has_table(dm_persistent_data_def::DERIVED_TABLE_TBL)) return false;
    util::dm_sqldb_sg_select statement(
        db, make_select("derived_table_tbl", {"session_id"}, {"table_id"}));
    db.bind_string(0, table_id);
    if (!db.exec_prepare_statement()) return false;
    return db.get_column_string(0, session_id);
}

// Reads the tables recorded for the session, then handles them one by one. A table with a proxy on
// it is kept and, if need be, recorded under another session; one without a proxy loses its
// registration and its record. The ids and urls of the removed tables are appended to the output
// lists.
void dm_persistent_data_manager::delete_session_derived_tables(const std::string& session_id,
                                                               std::vector<std::string>& table_ids,
                                                               std::vector<std::string>& urls) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    // Exclusive from the first read on: a proxy made on one of the tables by another process
    // either commits before (the table is kept) or waits and then meets no table.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    if (!db.has_table(dm_persistent_data_def::DERIVED_TABLE_TBL)) {
        transaction.commit();
        return;
    }
    // The ids are collected first and the SELECT is closed before the loop below. Binding and
    // stepping go through the connection, not through a statement object, so the loop's own
    // statements must not run in the middle of this read; the loop also changes the rows that were
    // selected.
    std::vector<std::string> recorded;
    {
        util::dm_sqldb_sg_select statement(
            db, make_select("derived_table_tbl", {"table_id"}, {"session_id"}));
        db.bind_string(0, session_id);
        while (db.exec_prepare_statement()) {
            std::string id;
            db.get_column_string(0, id);
            recorded.push_back(std::move(id));
        }
    }
    std::vector<std::string> removed_ids;
    std::vector<std::string> removed_urls;
    for (const std::string& id : recorded) {
        std::string viewer;
        bool viewed = false;
        {
            util::dm_sqldb_sg_select statement(
                db, make_select("proxy_tbl", {"session_id"}, {"table_id"}));
            db.bind_string(0, id);
            // One proxy row is enough to keep the table. Looking at table_id alone finds the
            // proxies made directly on it; proxies made by store_child_proxy() have no table_id,
            // but they sit below such a proxy, and deletion takes descendants before their
            // ancestors.
            viewed = db.exec_prepare_statement() && db.get_column_string(0, viewer);
        }
        if (viewed) {
            // Still viewed: kept, and handed to a session that views it, whose own clean-up
            // takes it once nothing views it (recorded under a deleted session, it would stay).
            if (viewer != session_id) {
                util::dm_sqldb_sg_update statement(
                    db, make_param("derived_table_tbl", {"session_id"}, {"table_id"}));
                db.bind_string(0, viewer);
                db.bind_string(1, id);
                statement.execute();
            }
            continue;
        }
        std::string url;
        int64_t datasource_type = 0;
        bool is_external = false;
        const bool registered = load_table_data(id, url, datasource_type, is_external);
        // A record may name a table that is no longer registered or that is registered as
        // external. In those cases only the record goes: the table is not deleted and is not
        // reported to the caller.
        if (registered && !is_external) {
            delete_table_data(id);
            removed_ids.push_back(id);
            removed_urls.push_back(std::move(url));
        }
        util::dm_sqldb_sg_delete statement(db, make_delete("derived_table_tbl", {"table_id"}));
        db.bind_string(0, id);
        statement.execute();
    }
    transaction.commit();
    // The caller's lists are extended only after the commit. If any step above throws, they do not
    // name tables whose deletion was not committed.
    table_ids.insert(table_ids.end(), removed_ids.begin(), removed_ids.end());
    urls.insert(urls.end(), removed_urls.begin(), removed_urls.end());
}

// Deletes the registration and the session record of one derived table in one transaction, without
// looking at proxy_tbl as delete_session_derived_tables() does. Returns true only if a registered,
// non-external table was removed; an external table keeps its registration and gives false.
bool dm_persistent_data_manager::delete_derived_table(const std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    std::string url;
    int64_t datasource_type = 0;
    bool is_external = false;
    const bool registered = load_table_data(table_id, url, datasource_type, is_external);
    if (registered && !is_external) delete_table_data(table_id);
    if (db.has_table(dm_persistent_data_def::DERIVED_TABLE_TBL)) {
        util::dm_sqldb_sg_delete statement(db, make_delete("derived_table_tbl", {"table_id"}));
        db.bind_string(0, table_id);
        statement.execute();
    }
    transaction.commit();
    return registered && !is_external;
}

// Common path of the register methods. It looks the url up, runs the detector if one is given,
// then looks again under the write lock and inserts if the url is still unknown. The first lookup
// saves time; the second is what prevents duplicates.
void dm_persistent_data_manager::register_table(const std::string& url,
                                                const std::vector<size_t>* rows,
                                                int64_t datasource_type, bool is_external,
                                                const dm_datasource_type_detector* detect,
                                                const std::string& session_id,
                                                std::string& table_id) {
    // A known url is answered without taking the write lock of the file.
    if (load_table_id(url, table_id)) return;
    // The file is read outside the transaction and outside the lock: neither other processes
    // nor this process's other requests wait for its I/O.
    if (detect != nullptr) datasource_type = (*detect)(url);

    // Taken only now, after the detector has run. Between the first lookup and this point another
    // thread or process may have registered the url, so the result of that lookup can no longer be
    // relied on.
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // Look up again and insert under one exclusive transaction, so that two processes
    // registering the same url at once end with one record.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    std::string existing;
    if (load_table_id(url, existing)) {
        transaction.commit();
        table_id = std::move(existing);
        return;
    }
    std::string new_id;
    util::generate_uuid(new_id);
    // With a row list, datasource_type and is_external are not passed on:
    // store_table_data_with_index() writes DM_DATASOURCE_TYPE_KCF and 0 itself. The one caller
    // that gives rows passes these same values, so a new caller with others would find them
    // ignored.
    if (rows != nullptr) {
        store_table_data_with_index(new_id, url, *rows);
    } else {
        store_table_data(new_id, url, datasource_type, is_external);
    }
    // The file has the table when some process of it records sessions; asked here, inside the
    // transaction, a table made by another process since this one started is used as well.
    if (!session_id.empty() && db.has_table(dm_persistent_data_def::DERIVED_TABLE_TBL)) {
        util::dm_sqldb_sg_insert statement(
            db, make_insert("derived_table_tbl", {"table_id", "session_id"}));
        db.bind_string(0, new_id);
        db.bind_string(1, session_id);
        statement.execute();
    }
    transaction.commit();
    // Set only after the commit, so a failed insert or commit does not leave the caller with an id
    // that is not in the file.
    table_id = std::move(new_id);
}

// --- proxy tree ----------------------------------------------------------------------------------

void dm_persistent_data_manager::insert_proxy(const char* operation, const std::string& session_id,
                                              const std::string& client_id,
                                              const std::string* table_id,
                                              const std::string* parent_proxy_id,
                                              std::string& proxy_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    if (session_id.empty()) {
        DM_LOG(error) << "dm_persistent_data_manager::" << operation
                      << ": (session_id.size() == 0)";
        throw util::dm_exception(util::DM_SYS_SESSION_ID_IS_INVALID);
    }
    // An id already in proxy_id is used as it is, and an empty one is replaced by a new uuid. The
    // work is done on a copy, so if the insert fails the caller's value is unchanged. As proxy_id
    // is the primary key, an id that is already in the table makes the insert fail.
    std::string id = proxy_id;
    if (id.empty()) util::generate_uuid(id);

    util::dm_sqldb_param param("proxy_tbl");
    param.add_field_name("proxy_id");
    param.add_field_name("session_id");
    param.add_field_name("client_id");
    if (table_id != nullptr) param.add_field_name("table_id");
    if (parent_proxy_id != nullptr) param.add_field_name("parent_proxy_id");
    util::dm_sqldb_sg_insert statement(db, param);
    // Values are bound by position and must follow the order in which the field names were added.
    // The first three are fixed at 0 to 2; parent_proxy_id is bound at 3 when there is no table_id
    // and at 4 when there is, hence the running index and the repeated conditions.
    int index = 0;
    db.bind_string(index++, id);
    db.bind_string(index++, session_id);
    db.bind_string(index++, client_id);
    if (table_id != nullptr) db.bind_string(index++, *table_id);
    if (parent_proxy_id != nullptr) db.bind_string(index++, *parent_proxy_id);
    statement.execute();
    proxy_id = std::move(id);
}

void dm_persistent_data_manager::store_table_data_proxy(const std::string& session_id,
                                                        const std::string& client_id,
                                                        const std::string& table_id,
                                                        std::string& proxy_id) {
    insert_proxy("store_table_data_proxy", session_id, client_id, &table_id, nullptr, proxy_id);
}

// The proxy gets both a parent and its own table. load_table_id_of_proxy() stops at the first
// proxy with a table, so for this proxy and those below it without a table of their own, this
// table hides the ones further up.
void dm_persistent_data_manager::store_table_data_proxy(const std::string& session_id,
                                                        const std::string& client_id,
                                                        const std::string& table_id,
                                                        const std::string& parent_proxy_id,
                                                        std::string& proxy_id) {
    insert_proxy("store_table_data_proxy", session_id, client_id, &table_id, &parent_proxy_id,
                 proxy_id);
}

// The proxy gets no table_id of its own; its table is found through its ancestors by
// load_table_id_of_proxy(). Whether the parent exists is not checked here, while store_proxy_on()
// checks it in the same transaction as the insert.
void dm_persistent_data_manager::store_child_proxy(const std::string& session_id,
                                                   const std::string& client_id,
                                                   const std::string& parent_proxy_id,
                                                   std::string& proxy_id) {
    insert_proxy("store_child_proxy", session_id, client_id, nullptr, &parent_proxy_id, proxy_id);
}

// Makes a proxy on ref_id, which may be a table id or a proxy id. Tables are tried first, so an id
// present as both is taken as a table. Returns false when it is neither.
bool dm_persistent_data_manager::store_proxy_on(const std::string& session_id,
                                                const std::string& client_id,
                                                const std::string& ref_id, std::string& proxy_id) {
    util::dm_thread_lock_scope scope(lock_);
    // The check and the insert must be one exclusive transaction. Otherwise another process could
    // delete the table or the parent proxy between them, and the new proxy would refer to
    // something that is gone. delete_session_derived_tables() relies on the same exclusion from
    // its side.
    util::dm_sqldb_transaction transaction(get_sqldb(),
                                           util::dm_sqldb_transaction::mode::exclusive);
    if (has_table_data(ref_id)) {
        insert_proxy("store_table_data_proxy", session_id, client_id, &ref_id, nullptr, proxy_id);
    } else if (has_proxy(ref_id)) {
        insert_proxy("store_child_proxy", session_id, client_id, nullptr, &ref_id, proxy_id);
    } else {
        return false;  // nothing written: the transaction ends without a commit
    }
    transaction.commit();
    return true;
}

bool dm_persistent_data_manager::has_proxy(const std::string& proxy_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_count statement(db, make_count("proxy_tbl", {"proxy_id"}));
    db.bind_string(0, proxy_id);
    return statement.count() > 0;
}

// Returns true with the parent's id, or false for a root, whose column is NULL or empty. A proxy
// that is not in the table is not a root: that case raises DM_RPC_PROXY_HAS_NO_PARENT.
bool dm_persistent_data_manager::load_proxy_parent_proxy_id(const std::string& proxy_id,
                                                            std::string& parent) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    parent.clear();
    util::dm_sqldb_sg_select statement(db,
                                       make_select("proxy_tbl", {"parent_proxy_id"}, {"proxy_id"}));
    db.bind_string(0, proxy_id);
    if (!db.exec_prepare_statement()) {
        DM_LOG(error) << "load_proxy_parent_proxy_id(" << util::log_text(proxy_id) << ")";
        throw util::dm_exception(util::DM_RPC_PROXY_HAS_NO_PARENT, proxy_id);
    }
    return db.get_column_string(0, parent) && !parent.empty();
}

// Returns false when the proxy exists but has no table of its own, which is normal for a child
// proxy; the caller then goes on to the parent. A proxy that is not in the table raises
// DM_RPC_PROXY_HAS_NO_TABLE.
bool dm_persistent_data_manager::load_proxy_table_id(const std::string& proxy_id,
                                                     std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    table_id.clear();
    util::dm_sqldb_sg_select statement(db, make_select("proxy_tbl", {"table_id"}, {"proxy_id"}));
    db.bind_string(0, proxy_id);
    if (!db.exec_prepare_statement()) {
        DM_LOG(error) << "load_proxy_table_id() failed (proxy_id: " << util::log_text(proxy_id)
                      << ")";
        throw util::dm_exception(util::DM_RPC_PROXY_HAS_NO_TABLE, proxy_id);
    }
    return db.get_column_string(0, table_id) && !table_id.empty();
}

// Gives the direct children only; load_proxy_descendant_proxy_ids() gives the whole subtree. An
// unknown proxy_id yields an empty list, the same as a proxy without children.
void dm_persistent_data_manager::load_child_proxy_ids(const std::string& proxy_id,
                                                      std::vector<std::string>& ids) {
    util::dm_thread_lock_scope scope(lock_);
    util::dm_sqldb& db = get_sqldb();
    ids.clear();
    util::dm_sqldb_sg_select statement(db,
                                       make_select("proxy_tbl", {"proxy_id"}, {"parent_proxy_id"}));
    db.bind_string(0, proxy_id);
    while (db.exec_prepare_statement()) {
        std::string id;
        db.get_column_string(0, id);
        ids.push_back(std::move(id));
    }
}

// Lists the subtree with each parent before its children. The starting proxy is not part of the
// list, which is why delete_proxy() adds it by itself after a walk of the same kind.
void dm_persistent_data_manager::load_proxy_descendant_proxy_ids(const std::string& proxy_id,
                                                                 std::vector<std::string>& ids) {
    util::dm_thread_lock_scope scope(lock_);
    try {
        dm_proxy_forest forest;
        walk_descendants(get_sqldb(), proxy_id, forest);
        append_preorder(forest, proxy_id, {}, ids);
    } catch (const std::exception& e) {
        DM_LOG(error) << "dm_persistent_data_manager::load_proxy_descendant_proxy_ids("
                      << util::log_text(proxy_id) << "):" << util::log_text(e.what());
        throw;
    }
}

// Follows the parents up to the proxy that has none. For c below b below a, current goes c, b, a,
// and the empty parent of a ends the loop with root = a. A proxy without a parent is its own root.
// root is assigned only on success.
void dm_persistent_data_manager::load_root_proxy_id(const std::string& proxy_id,
                                                    std::string& root) {
    util::dm_thread_lock_scope scope(get_lock());
    // The ancestors in one statement, then followed in memory without recursion; a loop of
    // parents (a damaged file) is an error, not an endless walk. A failure is logged for the level
    // where it happened and for the starting proxy.
    std::string current = proxy_id;
    std::unordered_set<std::string> seen;
    try {
        std::unordered_map<std::string, std::string> parent_of;
        walk_ancestors(get_sqldb(), proxy_id, parent_of);
        for (;;) {
            const auto found = parent_of.find(current);
            std::string parent;
            if (found == parent_of.end()) {
                load_proxy_parent_proxy_id(current, parent);  // raises for the missing proxy
                break;  // (added meanwhile by another process: the root is not reached)
            }
            if (found->second.empty()) break;
            parent = found->second;
            // A proxy that is left a second time means that the parents form a loop. With a and b
            // as each other's parents, a and b are inserted, and the second insert of a fails and
            // raises the error.
            if (!seen.insert(current).second) {
                throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR,
                                         "proxy tree loop: proxy_id=" + current);
            }
            current = std::move(parent);
        }
    } catch (const std::exception& e) {
        DM_LOG(error) << "dm_persistent_data_manager::load_root_proxy_id("
                      << util::log_text(current) << "):" << util::log_text(e.what());
        // When the failure happened further up than the starting proxy, a second line names the
        // proxy that was asked for; otherwise the first line has already named it.
        if (current != proxy_id) {
            DM_LOG(error) << "dm_persistent_data_manager::load_root_proxy_id("
                          << util::log_text(proxy_id) << "):" << util::log_text(e.what());
        }
        throw;
    }
    root = std::move(current);
}

// Gives the table of the nearest proxy that has one, starting with the proxy itself. If c has no
// table, its parent b has t2 and b's parent a has t1, the result for c is t2. Each level takes its
// own statements, with the lock held for the whole walk.
void dm_persistent_data_manager::load_table_id_of_proxy(const std::string& proxy_id,
                                                        std::string& table_id) {
    util::dm_thread_lock_scope scope(lock_);
    std::string current = proxy_id;
    std::unordered_set<std::string> seen;  // a loop of parents (a damaged store) must end
    for (;;) {
        if (load_proxy_table_id(current, table_id)) return;
        std::string parent;
        // The parent is loaded first and the loop check comes second. Reaching a root without a
        // table and coming back to a proxy already visited end in the same error, since neither
        // can lead to a table.
        if (!load_proxy_parent_proxy_id(current, parent) || !seen.insert(current).second) {
            util::raise_logged(util::DM_SYS_UNKNOWN_ERROR, "",
                               "fail to get table_id: proxy_id=" + current);
        }
        current = std::move(parent);
    }
}

namespace {

// Deletes `order` (descendants before ancestors) batch by batch, holding the lock for one batch
// at a time. False when a batch met a proxy that gained a child since the walk: the caller walks
// again (what was deleted stays deleted).
bool delete_in_batches(const std::vector<std::string>& order) {
    // An empty order runs no batch and counts as success. delete_proxies_where() depends on this
    // to finish when nothing matches, or when nothing matches any more on a later walk.
    for (std::size_t first = 0; first < order.size(); first += k_delete_batch) {
        if (first != 0) {
            // A thread that waited for the lock during the last batch takes it now; an unlock
            // followed at once by a lock would mostly win it back.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The last batch may be shorter. If k_delete_batch were 100, 250 ids would go as 100, 100
        // and 50.
        const std::size_t count = std::min(k_delete_batch, order.size() - first);
        // The scope ends with each turn of the loop, so the lock is free during the sleep above
        // and other requests can use the connection between batches.
        util::dm_thread_lock_scope scope(dm_persistent_data_manager::get_lock());
        if (!delete_proxy_batch(dm_persistent_data_manager::get_sqldb(), order, first, count)) {
            return false;
        }
        for (std::size_t i = first; i < first + count; ++i) {
            DM_LOG(trace) << "proxy " << order[i] << " is deleted";
        }
    }
    if (order.size() >= k_delete_batch) {
        // A large tree leaves many free pages (row lists above all): back to the file system.
        util::dm_thread_lock_scope scope(dm_persistent_data_manager::get_lock());
        dm_persistent_data_manager::get_sqldb().give_back_free_pages();
    }
    return true;
}

// Walks again after a batch met a new child; a tree that keeps growing faster than it is deleted
// is given up after this many walks.
constexpr int k_max_delete_walks = 100;

// Does not return: it logs and throws, which is what ends the loops of its callers. Batches
// deleted up to then stay deleted.
void give_up_deleting(const std::string& what) {
    const std::string text = "proxies keep being added while deleting: " + what;
    DM_LOG(error) << text;
    throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, text);
}

}  // namespace

// Deletes a proxy and everything below it. The ids of the descendants are appended to deleted_ids,
// but proxy_id itself is not. A proxy that does not exist is not an error and leaves the list
// unchanged.
void dm_persistent_data_manager::delete_proxy(const std::string& proxy_id,
                                              std::vector<std::string>& deleted_ids) {
    DM_LOG(trace) << "dm_persistent_data_manager::delete_proxy(" << util::log_text(proxy_id) << ")";
    if (!has_proxy(proxy_id)) {
        DM_LOG(trace) << "proxy " << util::log_text(proxy_id) << " has been deleted";
        return;
    }
    std::unordered_set<std::string> listed;
    // Number of ids the first walk appended to deleted_ids. The caller's list may have had entries
    // before, so this marks which ones at its end belong to this call: 2 earlier entries and 3
    // found make 5, and the last 3 are ours.
    std::ptrdiff_t first_order_size = 0;
    for (int walk = 0;; ++walk) {
        // The walks numbered 0 to 99 are carried out; the check stops the hundred-and-first before
        // it reads anything.
        if (walk == k_max_delete_walks) give_up_deleting("proxy_id=" + proxy_id);
        std::vector<std::string> order;
        {
            // Held for the walk alone. It must be released before delete_in_batches(), because
            // with a re-entrant lock still held here, the releases between batches would not let
            // another thread in.
            util::dm_thread_lock_scope scope(get_lock());
            dm_proxy_forest forest;
            walk_descendants(get_sqldb(), proxy_id, forest);
            append_preorder(forest, proxy_id, {}, order);
        }
        if (walk == 0) {
            deleted_ids.insert(deleted_ids.end(), order.begin(), order.end());
        } else {
            // Only what a later walk found (proxies added meanwhile) is new.
            if (listed.empty())
                listed.insert(deleted_ids.end() - first_order_size, deleted_ids.end());
            for (const std::string& id : order) {
                if (listed.insert(id).second) deleted_ids.push_back(id);
            }
        }
        if (walk == 0) first_order_size = static_cast<std::ptrdiff_t>(order.size());
        // Reversing a list with parents before children puts children before parents, as
        // delete_in_batches() needs. For a subtree walked as a, a1, b the order becomes b, a1, a,
        // and proxy_id follows as the last one.
        std::reverse(order.begin(), order.end());
        order.push_back(proxy_id);
        if (delete_in_batches(order)) break;
    }
}

// Deletes the proxies whose column has the given value, together with their subtrees, whatever
// value the descendants have. Unlike delete_proxy(), it clears deleted_ids first. The field is
// used as a column name; the callers here pass the literals session_id and client_id.
void dm_persistent_data_manager::delete_proxies_where(const char* field, const std::string& value,
                                                      std::vector<std::string>& deleted_ids) {
    deleted_ids.clear();
    // Kept across the walks, so that a descendant met again on a later walk is reported once. The
    // set of handled proxies below is made anew for every walk, because the tree is read again.
    std::unordered_set<std::string> listed;
    for (int walk = 0;; ++walk) {
        if (walk == k_max_delete_walks) give_up_deleting(std::string(field) + "=" + value);
        // The matching proxies are handled in id order; each deletes its remaining subtree and
        // lists its descendants, so a matching proxy is listed only when it lies below one
        // handled before it.
        std::vector<std::string> order;
        {
            util::dm_thread_lock_scope scope(get_lock());
            dm_proxy_forest forest;
            std::vector<std::string> found;
            walk_proxies_where(get_sqldb(), field, value, forest, found);
            // The set sorts the ids and drops duplicates, so that the order of handling, and with
            // it which matching proxies are reported, does not depend on the order in which the
            // rows were read.
            const std::set<std::string> targets(found.begin(), found.end());
            std::unordered_set<std::string> gone;
            for (const std::string& target : targets) {
                // The target lies below one handled earlier in this walk, so it is already in the
                // deletion order and must not be added a second time.
                if (gone.count(target) != 0) continue;
                std::vector<std::string> subtree;
                // Proxies already handled are passed in so that they are left out here. If c is
                // the parent of a and both match, a is handled first with its subtree; c then adds
                // only what remains, so the order still has a before c.
                append_preorder(forest, target, gone, subtree);
                for (const std::string& id : subtree) {
                    if (listed.insert(id).second) deleted_ids.push_back(id);
                    gone.insert(id);
                }
                // The target is marked as handled but is not put in deleted_ids, so the caller
                // does not get it reported unless it lay below an earlier target.
                gone.insert(target);
                order.insert(order.end(), subtree.rbegin(), subtree.rend());
                order.push_back(target);
            }
        }
        if (delete_in_batches(order)) break;
    }
}

// Also removes proxies of other sessions that hang below a proxy of this one. Those are in
// deleted_ids; the session's own proxies are there only where they lie below another one that was
// handled first.
void dm_persistent_data_manager::delete_session_proxies(const std::string& session_id,
                                                        std::vector<std::string>& deleted_ids) {
    delete_proxies_where("session_id", session_id, deleted_ids);
}

// Same deletion by client. The list of descendants is needed for the call but is not handed to the
// caller.
void dm_persistent_data_manager::delete_client_proxies(const std::string& client_id) {
    std::vector<std::string> deleted_ids;
    delete_proxies_where("client_id", client_id, deleted_ids);
}

// Empties the proxy tree without reading it into memory, unlike the deletions above. The result is
// the number of proxies counted at the start, not a sum over the batches.
std::size_t dm_persistent_data_manager::delete_earlier_run_proxies() {
    std::size_t proxies = 0;
    {
        // This block closes the counting statement and releases the lock before the deletion
        // starts.
        util::dm_thread_lock_scope scope(get_lock());
        util::dm_sqldb_sg_count counter(get_sqldb(), make_count("proxy_tbl", {}));
        proxies = static_cast<std::size_t>(counter.count());
    }
    std::size_t removed = 0;
    for (;;) {
        // Taken anew for each batch, so that a long clean-up does not hold the connection from
        // beginning to end. A batch that reports 0 rows means there is nothing left to delete and
        // ends the loop.
        util::dm_thread_lock_scope scope(get_lock());
        const std::size_t batch = delete_proxy_leaves_batch(get_sqldb());
        if (batch == 0) break;
        // Counts rows of several tables, as the log line below says, so it can be larger than the
        // number of proxies and is used for the log only.
        removed += batch;
    }
    // The lock was released with the last batch and is needed again for the connection. Pages are
    // given back once, after all batches, rather than after each one.
    util::dm_thread_lock_scope scope(get_lock());
    get_sqldb().reclaim_free_pages();
    DM_LOG(info) << "proxies of an earlier run deleted: " << proxies
                 << " (rows of proxies, conditions and row lists: " << removed << ")";
    return proxies;
}

}  // namespace qel::dm::persistent
