/*
 * Wraps one SQLite connection that has at most one prepared statement and one explicit transaction
 * open at a time. A query goes through begin_prepare_statement(), the bind calls,
 * exec_prepare_statement() once per row with the column getters after each row, and
 * end_prepare_statement(). Opening a statement or blob and running plain SQL are retried while the
 * database is busy or locked, as the retry policy sets out; other failures are raised as
 * dm_exception. Ending a statement does not end its transaction: the caller commits or rolls back
 * separately.
 */
#include "qel/dm/util/dm_sqldb.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"

namespace qel::dm::util {

namespace {

// The constructor runs these in order. Page size and auto_vacuum must come before
// journal_mode=wal, since SQLite does not change the page size of a database in WAL mode.
constexpr const char* k_connection_pragmas[] = {
    // Row lists are BLOBs of megabytes: in pages of 64 KiB one is written to the log in a
    // sixteenth of the frames and overflow pages of 4 KiB would need (about five times faster
    // per list, twice as slow for a small change, which stays a tenth of a millisecond). It
    // applies when the file is made; a file made with other pages keeps them.
    "pragma page_size=65536",
    // Also only for a new file (before its first table): deleted rows' pages can then be given
    // back to the file system (reclaim_free_pages), which a file made without it cannot.
    "pragma auto_vacuum=incremental",
    "pragma sync_mode=off",
    "pragma journal_mode=wal",
    "pragma synchronous=normal",
    // The log is checkpointed every 64 pages (4 MiB of 64 KiB pages, instead of the 1000 pages,
    // 64 MiB, of the default) and cut back to 16 MiB when a checkpoint lets it start over.
    "pragma wal_autocheckpoint=64",
    "pragma journal_size_limit=16777216",
    // 20,000 KiB, the memory that 5,000 pages of 4 KiB took, whatever the page size.
    "pragma cache_size=-20000",
    // Row lists of millions of rows are BLOBs spread over chains of overflow pages; reaching the
    // middle of one walks the chain. Through the mapping a page visit is a memory access instead
    // of a read call, which makes paging through a long list cheap (the mapping is address space
    // only; pages come from the shared page cache of the system).
    "pragma mmap_size=1073741824",
};

// The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
// which is SQLITE_BUSY.
bool is_busy_or_locked(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

dm_waiter make_waiter(const dm_sqldb_retry_policy& policy) {
    if (policy.sleep) return dm_waiter(policy.max_attempts, policy.interval_ms, policy.sleep);
    return dm_waiter(policy.max_attempts, policy.interval_ms);
}

}  // namespace

dm_sqldb::dm_sqldb(const std::string& file_name) : dm_sqldb(file_name, dm_sqldb_retry_policy{}) {}

dm_sqldb::dm_sqldb(const std::string& file_name, dm_sqldb_retry_policy policy)
    : m_file_name(file_name), m_policy(std::move(policy)) {
    open(file_name);
    // The destructor does not run for an object whose constructor throws, so the open handle has
    // to be closed here.
    try {
        for (const char* pragma : k_connection_pragmas) exec_statement(pragma);
    } catch (...) {
        close_quietly();
        throw;
    }
}

dm_sqldb::~dm_sqldb() {
    close_quietly();
}

int64_t dm_sqldb::changes() const {
    return m_db_handle == nullptr ? 0 : static_cast<int64_t>(sqlite3_changes64(m_db_handle));
}

void dm_sqldb::reclaim_free_pages() {
    // The order matters: in WAL mode the vacuum's changes go to the log first, and the checkpoint
    // then carries them into the database file, which shrinks at that point, and empties the log.
    // Call it outside a transaction, as SQLite answers a checkpoint inside one with SQLITE_LOCKED.
    give_back_free_pages();
    exec_statement("pragma wal_checkpoint(TRUNCATE)");
}

void dm_sqldb::give_back_free_pages() {
    exec_statement("pragma incremental_vacuum");
}

void dm_sqldb::open(const std::string& file_name) {
    const int rc = sqlite3_open_v2(file_name.c_str(), &m_db_handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        DM_LOG(error) << "fail to open db / err_no:" << rc << " / filename:" << file_name;
        // SQLite usually hands out a handle even when opening fails, and it must be closed; it is
        // null when there was no memory for one.
        if (m_db_handle != nullptr) {
            sqlite3_close(m_db_handle);
            m_db_handle = nullptr;
        }
        throw dm_exception(DM_DB_FAILED_OPENING_DB,
                           "error=" + std::to_string(rc) + " filename=" + file_name);
    }
    // SQLite itself waits up to this long on a lock before it reports busy, so one attempt of the
    // retry loops below can last that long, with the policy's interval coming on top.
    sqlite3_busy_timeout(m_db_handle, m_policy.busy_timeout_ms);
}

void dm_sqldb::close_quietly() noexcept {
    if (m_db_handle == nullptr) return;
    // The open transaction is undone first, then the statement is finalized, because sqlite3_close
    // refuses with SQLITE_BUSY while a statement is left. The handle ends up null, so a second
    // call does nothing.
    rollback_transaction();
    if (m_stmt_handle != nullptr) {
        sqlite3_finalize(m_stmt_handle);
        m_stmt_handle = nullptr;
    }
    const int rc = sqlite3_close(m_db_handle);
    if (rc != SQLITE_OK) {
        // An exception leaving a noexcept function would end the process, so a failure to log is
        // dropped.
        try {
            DM_LOG(error) << "fail to close db / err_no:" << rc;
        } catch (...) {
        }
        sqlite3_close_v2(m_db_handle);  // let SQLite finish closing once it can
    }
    m_db_handle = nullptr;
}

void dm_sqldb::notify_busy(int result_code) const {
    if (m_policy.on_busy) m_policy.on_busy(result_code);
}

void dm_sqldb::exec_statement(const char* sql) {
    if (sql == nullptr) {
        DM_LOG(error) << "exec_statement fail: p_sql_exp is null";
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST, "sql_exp is empty");
    }
    dm_waiter waiter = make_waiter(m_policy);
    std::string error_text;
    while (waiter.wait()) {
        char* message = nullptr;
        // sqlite3_exec runs each statement in the text, and a retry begins again at the first one.
        // A text of several statements must therefore bear being partly repeated.
        const int rc = sqlite3_exec(m_db_handle, sql, nullptr, nullptr, &message);
        // Copied before SQLite's buffer is freed, and kept outside the loop so that the error
        // raised after the last attempt can still name the cause.
        error_text = message != nullptr ? message : "";
        sqlite3_free(message);
        if (rc == SQLITE_OK) return;
        if (is_busy_or_locked(rc)) {
            notify_busy(rc);
            continue;
        }
        DM_LOG(error) << "sql result(!SQLITE_LOCKED):" << rc;
        DM_LOG(error) << "fail to exec_statement() :" << error_text << " sql_exp=" << sql;
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           std::string(" sql_exp=") + sql + " error=" + error_text);
    }
    DM_LOG(error) << "fail to retry exec_statement() :" << error_text << " sql_exp=" << sql;
    throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                       std::string(" sql_exp=") + sql + " error=" + error_text);
}

void dm_sqldb::begin_transaction() {
    if (m_in_transaction) {
        DM_LOG(error) << "fail to start transaction: transactioned";
        throw dm_exception(DM_DB_FAILED_STARTING_REQUEST, "fail to start transaction");
    }
    // EXCLUSIVE takes the write lock at once, so waiting for other writers happens here, where it
    // is retried, and not in the middle of the work. In WAL mode readers on other connections can
    // go on meanwhile.
    exec_statement("BEGIN EXCLUSIVE TRANSACTION");
    m_in_transaction = true;
}

void dm_sqldb::commit_transaction() {
    if (!m_in_transaction) {
        raise_logged(DM_DB_FAILED_WRITING_VALUES, "",
                     "fail to commit transaction: not transactioned");
    }
    // When this raises, m_in_transaction stays true, so rollback_transaction() can still undo the
    // work and release the locks.
    exec_statement("COMMIT TRANSACTION");
    m_in_transaction = false;
}

void dm_sqldb::rollback_transaction() noexcept {
    if (!m_in_transaction) return;
    // A statement still being stepped would keep its locks after the rollback.
    if (m_stmt_handle != nullptr) sqlite3_reset(m_stmt_handle);
    const int rc = sqlite3_exec(m_db_handle, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    // SQLite rolls back by itself after some errors, such as a full disk, and ROLLBACK then fails
    // because nothing is open. Autocommit being on again shows that case, so it is not logged.
    if (rc != SQLITE_OK && sqlite3_get_autocommit(m_db_handle) == 0) {
        try {
            DM_LOG(error) << "fail to rollback transaction: error=" << rc;
        } catch (...) {
        }
    }
    m_in_transaction = false;
    m_outer_transaction = false;
    m_outer_exclusive = false;
}

void dm_sqldb::begin_outer_transaction(bool exclusive) {
    if (m_in_transaction) {
        DM_LOG(error) << "fail to start transaction: transactioned";
        throw dm_exception(DM_DB_FAILED_STARTING_REQUEST, "fail to start transaction");
    }
    if (exclusive) {
        begin_transaction();
    } else {
        // A plain BEGIN takes no lock until the first read or write, so a busy database may show
        // up only in a later statement.
        exec_statement("BEGIN TRANSACTION");
        m_in_transaction = true;
    }
    m_outer_transaction = true;
    m_outer_exclusive = exclusive;
}

// commit_transaction() leaves the two outer marks as they are, so a transaction begun with
// begin_outer_transaction() has to be committed here. If the commit fails it is rolled back before
// the exception goes on, and the caller has nothing left to undo.
void dm_sqldb::commit_outer_transaction() {
    try {
        commit_transaction();
    } catch (...) {
        rollback_transaction();
        throw;
    }
    m_outer_transaction = false;
    m_outer_exclusive = false;
}

void dm_sqldb::begin_prepare_statement(const std::string& sql, bool with_transaction) {
    if (m_stmt_handle != nullptr) {
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           "begin_prepare_statement fail: not yet finished");
    }
    bool began_transaction = false;
    // An outer exclusive transaction already holds the write lock, so the statement joins it.
    // Inside another open transaction begin_transaction() raises, since SQLite does not nest
    // BEGIN.
    if (with_transaction && !in_outer_exclusive_transaction()) {
        begin_transaction();
        began_transaction = true;
    }
    // The prepare call keeps no error text of its own; the log line carries SQLite's message.
    const std::string error_text;
    bool other_failure = false;
    std::string sqlite_message;
    int rc = SQLITE_OK;
    dm_waiter waiter = make_waiter(m_policy);
    while (waiter.wait()) {
        sqlite3_stmt* stmt = nullptr;
        // One statement is compiled per call; text after the first is ignored, as no tail pointer
        // is passed.
        rc = sqlite3_prepare_v2(m_db_handle, sql.c_str(), static_cast<int>(sql.size()), &stmt,
                                nullptr);
        if (rc == SQLITE_OK) {
            m_stmt_handle = stmt;
            return;
        }
        if (stmt != nullptr) sqlite3_finalize(stmt);
        if (is_busy_or_locked(rc)) {
            notify_busy(rc);
            continue;
        }
        other_failure = true;
        sqlite_message = sqlite3_errmsg(m_db_handle);  // before the rollback replaces it
        break;
    }
    // No exclusive lock may outlive the failed request.
    if (began_transaction) rollback_transaction();
    if (other_failure) {
        DM_LOG(error) << "sql result(!SQLITE_LOCKED):" << rc;
        DM_LOG(error) << "fail to dm_sqldb::begin_prepare_statement() :" << error_text
                      << " sql_exp=" << sql << " errmsg=" << sqlite_message;
    } else {
        DM_LOG(error) << "fail to retry dm_sqldb::begin_prepare_statement() :" << error_text
                      << " sql_exp=" << sql;
    }
    throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                       "begin_prepare_statement fail: sql_exp=" + sql + " error=" + error_text);
}

// True means a row is ready for the column getters, false that the statement has finished. The
// reset after the last row keeps the bound values, so the statement can be given new ones and run
// again without being prepared anew.
bool dm_sqldb::exec_prepare_statement() {
    if (m_stmt_handle == nullptr) {
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           "exec_prepare_statement fail: not yet started");
    }
    for (;;) {
        const int rc = sqlite3_step(m_stmt_handle);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) {
            sqlite3_reset(m_stmt_handle);
            return false;
        }
        // Unlike the retry loops above, this one counts no attempts: it steps again until the lock
        // comes free, unless on_busy throws. SQLITE_LOCKED is not retried here and raises below.
        if ((rc & 0xff) == SQLITE_BUSY) {
            // Each step already waited up to the busy timeout.
            notify_busy(rc);
            continue;
        }
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           std::string("error=") + sqlite3_errmsg(m_db_handle));
    }
}

void dm_sqldb::end_prepare_statement() {
    if (m_stmt_handle == nullptr) {
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           "end_prepare_statement fail: not yet started");
    }
    // The result is not looked at, because sqlite3_finalize merely repeats the error of the last
    // step, which exec_prepare_statement() has already raised.
    sqlite3_finalize(m_stmt_handle);
    m_stmt_handle = nullptr;
}

// Indexes count from 0 here and from 1 in SQLite, so index 0 fills the first "?". Bind before the
// first step or after exec_prepare_statement() has returned false; SQLite refuses to bind while a
// statement is part-way through its rows.
void dm_sqldb::bind_int64(int index, int64_t value) {
    const int rc = m_stmt_handle == nullptr ? SQLITE_MISUSE
                                            : sqlite3_bind_int64(m_stmt_handle, index + 1, value);
    if (rc != SQLITE_OK) {
        throw dm_exception(DM_DB_FAILED_ASSIGNMENT_INTEGER_ARGUMENT, "error=" + std::to_string(rc));
    }
}

void dm_sqldb::bind_string(int index, const char* text) {
    int rc = SQLITE_MISUSE;
    if (m_stmt_handle != nullptr) {
        rc = text == nullptr ? sqlite3_bind_null(m_stmt_handle, index + 1)
                             : sqlite3_bind_text(m_stmt_handle, index + 1, text, -1, SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) {
        throw dm_exception(DM_DB_FAILED_ASSIGNMENT_STRING_ARGUMENT, "error=" + std::to_string(rc));
    }
}

void dm_sqldb::bind_null(int index) {
    const int rc =
        m_stmt_handle == nullptr ? SQLITE_MISUSE : sqlite3_bind_null(m_stmt_handle, index + 1);
    if (rc != SQLITE_OK) {
        throw dm_exception(DM_DB_FAILED_ASSIGNMENT_NULL_ARGUMENT, "error=" + std::to_string(rc));
    }
}

void dm_sqldb::bind_blob(int index, const void* bytes, size_t size) {
    // SQLite would store NULL for a null pointer. An empty blob therefore needs a non-null pointer
    // with size 0, and NULL has its own call, bind_null().
    if (bytes == nullptr) {
        throw dm_exception(DM_DB_FAILED_ASSIGNMENT_BLOB_ARGUMENT, "blob is null");
    }
    const int rc = m_stmt_handle == nullptr
                       ? SQLITE_MISUSE
                       : sqlite3_bind_blob64(m_stmt_handle, index + 1, bytes,
                                             static_cast<sqlite3_uint64>(size), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        throw dm_exception(DM_DB_FAILED_ASSIGNMENT_BLOB_ARGUMENT, "error=" + std::to_string(rc));
    }
}

void dm_sqldb::require_statement(const char* operation) const {
    if (m_stmt_handle == nullptr) {
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST,
                           std::string(operation) + " fail: not yet started");
    }
}

bool dm_sqldb::is_column_null(int column) {
    require_statement("is_column_null");
    return sqlite3_column_type(m_stmt_handle, column) == SQLITE_NULL;
}

bool dm_sqldb::get_column_string(int column, std::string& out) {
    require_statement("get_column_string");
    // A NULL leaves `out` untouched and returns false, which tells it from an empty string. The
    // type is asked for first because the text call below may convert the value.
    if (sqlite3_column_type(m_stmt_handle, column) == SQLITE_NULL) return false;
    const unsigned char* text = sqlite3_column_text(m_stmt_handle, column);
    // Asked for after the text, so that it counts the bytes of the UTF-8 form just made. Taking
    // the length from here also keeps zero bytes inside the value.
    const int size = sqlite3_column_bytes(m_stmt_handle, column);
    out.assign(reinterpret_cast<const char*>(text),
               text != nullptr ? static_cast<size_t>(size) : 0);
    return true;
}

int64_t dm_sqldb::get_column_int64(int column) {
    require_statement("get_column_int64");
    // SQLite reads a NULL as 0 here; is_column_null() tells the two apart.
    return sqlite3_column_int64(m_stmt_handle, column);
}

dm_sqldb_blob dm_sqldb::get_column_blob(int column) {
    require_statement("get_column_blob");
    dm_sqldb_blob blob;
    // The bytes belong to SQLite and last until the next step, reset or end of the statement, so a
    // caller that needs them longer must copy them. A NULL and an empty blob both come back as
    // null data with size 0.
    blob.data = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt_handle, column));
    blob.size =
        blob.data != nullptr ? static_cast<size_t>(sqlite3_column_bytes(m_stmt_handle, column)) : 0;
    return blob;
}

bool dm_sqldb::has_table(const std::string& name) {
    dm_sqldb_param param("sqlite_master");
    param.add_condition("type", "=");
    param.add_condition("name", "=");
    dm_sqldb_sg_count count(*this, param);
    // The values go in the order the conditions were added: type, then name. They are bound on
    // this connection's single statement, so no other prepared statement may be open when this is
    // called.
    bind_string(0, "table");
    bind_string(1, name);
    return count.count() > 0;
}

// Looks for the name in the CREATE text that sqlite_master keeps for the table. A table that does
// not exist has no row there, so the answer is false.
bool dm_sqldb::has_column(const std::string& table, const std::string& column) {
    dm_sqldb_param param("sqlite_master");
    param.add_condition("name", "=");
    param.add_condition("sql", "like");
    dm_sqldb_sg_count count(*this, param);
    const std::string pattern = "%" + column + "%";
    bind_string(0, table);
    bind_string(1, pattern);
    return count.count() > 0;
}

// Copies a slice of one blob straight from its row, without using the prepared statement, so it
// can run between the steps of a query. blob_size is set before the range is checked, so a call
// with size 0 and offset 0 just learns the length.
void dm_sqldb::read_blob(const char* table, const char* column, int64_t rowid, uint64_t offset,
                         void* out, size_t size, uint64_t& blob_size) {
    sqlite3_blob* blob = nullptr;
    int rc = SQLITE_OK;
    dm_waiter waiter = make_waiter(m_policy);
    while (waiter.wait()) {
        rc = sqlite3_blob_open(m_db_handle, "main", table, column, rowid, 0, &blob);
        if (rc == SQLITE_OK) break;
        if (blob != nullptr) {
            sqlite3_blob_close(blob);
            blob = nullptr;
        }
        if (!is_busy_or_locked(rc)) break;
        notify_busy(rc);
    }
    if (rc != SQLITE_OK) {
        DM_LOG(error) << "fail to open blob: table=" << table << " column=" << column
                      << " rowid=" << rowid << " errmsg=" << sqlite3_errmsg(m_db_handle);
        throw dm_exception(DM_DB_FAILED_READING_BLOB, "error=" + std::to_string(rc));
    }
    blob_size = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
    // Written so that no sum can wrap: with a blob of 100 bytes, offset 60 and size 50, 50 exceeds
    // the 40 left and is refused, and offset 101 is caught before 100 - 101 is computed. The
    // INT_MAX test comes from sqlite3_blob_read, which takes both numbers as int.
    if (offset > blob_size || size > blob_size - offset || offset + size > INT_MAX) {
        sqlite3_blob_close(blob);
        raise_logged(DM_DB_FAILED_READING_BLOB, "blob read error: ",
                     "offset=" + std::to_string(offset) + " size=" + std::to_string(size) +
                         " blob size=" + std::to_string(blob_size));
    }
    rc = size == 0 ? SQLITE_OK
                   : sqlite3_blob_read(blob, out, static_cast<int>(size), static_cast<int>(offset));
    // Closed before the result is looked at, so the handle is released on failure as well.
    sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) {
        raise_logged(DM_DB_FAILED_READING_BLOB, "blob read error: ", "error=" + std::to_string(rc));
    }
}

}  // namespace qel::dm::util
