// dm_sqldb: one SQLite connection with at most one prepared statement at a time.
//
// All SQL of the persistent store passes through here. Several server processes (a master and its
// workers) open the same file, so contention is absorbed here: every SQLite call waits up to the
// connection's busy timeout, and exec/prepare are retried on SQLITE_BUSY / SQLITE_LOCKED, paced
// by a dm_waiter (100 attempts, 10 ms apart by default). Every write runs inside
// "BEGIN EXCLUSIVE TRANSACTION" (the write generators of dm_sqldb_sg.h open and commit it).
//
// The file runs in write-ahead-log mode with synchronous=normal: worker processes are ended by
// killing them, and with the journal in the WAL a killed writer loses at most its own unfinished
// transaction while the file stays sound; readers in other processes do not wait for a writer.
// A new file is made with auto_vacuum=incremental, so that reclaim_free_pages() can hand the
// pages of deleted rows back to the file system; a file made before keeps its mode (none) until a
// VACUUM, run by hand while no server uses the file, converts it. The log is checkpointed every
// 64 pages (4 MiB) and cut back to 16 MiB after a checkpoint, so it stays bounded.
// The file is read through a memory mapping of up to 1 GiB (pragma mmap_size), so that windows
// of long row lists are reached without reading every page before them.
//
// A composite step that must be atomic between processes (look up, then insert) runs inside a
// dm_sqldb_transaction (dm_sqldb_transaction.h): the write generators then join that exclusive
// transaction instead of opening their own.
//
// Statement slot: empty -> prepared (begin_prepare_statement) -> stepped -> empty
// (end_prepare_statement). Parameter and column indexes are 0-based. Bound texts and BLOBs are
// not copied: the caller keeps them unchanged until the statement has been stepped.
//
// Thread safety: none. One connection, one statement slot, one transaction flag; the persistent
// data manager serializes every use under its process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qel/dm/util/dm_waiter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qel::dm::util {

// How a connection waits for other processes. Tests shorten the waits and observe the retries.
struct dm_sqldb_retry_policy {
    uint64_t max_attempts = 100;
    uint64_t interval_ms = 10;
    int busy_timeout_ms = 100;
    // Called with the SQLite result code (5 busy, 6 locked) every time an attempt meets a
    // database held by someone else; empty = nothing.
    std::function<void(int result_code)> on_busy;
    // The pause between attempts (dm_waiter's seam); empty = a real sleep.
    dm_waiter::sleep_function sleep;
};

// The bytes of a BLOB column of the current row; valid until the next step or finalize.
struct dm_sqldb_blob {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

class dm_sqldb {
  public:
    // Opens (creating if absent) the database file for reading and writing, sets the busy timeout
    // and runs the connection pragmas.
    explicit dm_sqldb(const std::string& file_name);
    dm_sqldb(const std::string& file_name, dm_sqldb_retry_policy policy);
    dm_sqldb(const dm_sqldb&) = delete;
    dm_sqldb& operator=(const dm_sqldb&) = delete;
    // Rolls back an open transaction, finalizes a left-over statement, closes the connection; a
    // failing close is logged, never thrown.
    virtual ~dm_sqldb();

    // Runs one SQL text to completion (result rows are not read), retrying busy/locked.
    void exec_statement(const char* sql);
    void exec_statement(const std::string& sql) { exec_statement(sql.c_str()); }

    // After a large deletion: gives the free pages back to the file system (incremental_vacuum,
    // one committed transaction; nothing in a file without auto_vacuum) and checkpoints the log
    // as far as readers let it (wal_checkpoint(TRUNCATE)). Must not be called inside a
    // transaction.
    void reclaim_free_pages();
    // The first half only, for deletions while serving (a checkpoint would wait for readers).
    void give_back_free_pages();

    void begin_transaction();   // "BEGIN EXCLUSIVE TRANSACTION"
    void commit_transaction();  // "COMMIT TRANSACTION"
    // "ROLLBACK TRANSACTION" when a transaction is open; never throws (failures are logged).
    void rollback_transaction() noexcept;
    bool in_transaction() const { return m_in_transaction; }
    // True inside an exclusive dm_sqldb_transaction: writes then belong to it and do not commit.
    bool in_outer_exclusive_transaction() const { return m_outer_transaction && m_outer_exclusive; }

    // Prepares `sql` as the current statement; with `with_transaction` an exclusive transaction is
    // opened first (or the open dm_sqldb_transaction is joined). A failed preparation rolls back
    // the transaction it opened.
    void begin_prepare_statement(const std::string& sql, bool with_transaction);
    // Steps once: true when a row is available, false when done (the statement is then reset).
    bool exec_prepare_statement();
    void end_prepare_statement();
    bool has_prepared_statement() const { return m_stmt_handle != nullptr; }
    // Rows changed by the last finished INSERT, UPDATE or DELETE of the connection.
    int64_t changes() const;

    void bind_int64(int index, int64_t value);
    // A null text binds SQL NULL.
    void bind_string(int index, const char* text);
    void bind_string(int index, const std::string& text) { bind_string(index, text.c_str()); }
    // The text is not copied, so a temporary would be gone before the statement is stepped.
    void bind_string(int index, std::string&& text) = delete;
    void bind_null(int index);
    // A null pointer fails; a non-null pointer with size 0 binds a zero-length BLOB.
    void bind_blob(int index, const void* bytes, size_t size);

    bool is_column_null(int column);
    bool get_column_string(int column, std::string& out);
    int64_t get_column_int64(int column);
    dm_sqldb_blob get_column_blob(int column);

    bool has_table(const std::string& name);
    bool has_column(const std::string& table, const std::string& column);

    // Incremental BLOB I/O: copies `size` bytes starting at byte `offset` of the BLOB in
    // `table`.`column` of the row `rowid` into `out`, reading only those bytes. `blob_size`
    // receives the BLOB's whole size. Fails with DM_DB_FAILED_READING_BLOB when the row has no
    // such BLOB or the range reaches beyond it.
    void read_blob(const char* table, const char* column, int64_t rowid, uint64_t offset, void* out,
                   size_t size, uint64_t& blob_size);

    const std::string& get_file_name() const { return m_file_name; }
    const dm_sqldb_retry_policy& get_retry_policy() const { return m_policy; }

  private:
    friend class dm_sqldb_transaction;

    // Outer transactions of dm_sqldb_transaction. Exclusive ones are joined by the write
    // generators; read ones are plain deferred transactions (a consistent snapshot in WAL mode).
    void begin_outer_transaction(bool exclusive);
    void commit_outer_transaction();

    void open(const std::string& file_name);
    void close_quietly() noexcept;
    void require_statement(const char* operation) const;
    void notify_busy(int result_code) const;

    std::string m_file_name;
    dm_sqldb_retry_policy m_policy;
    sqlite3* m_db_handle = nullptr;
    sqlite3_stmt* m_stmt_handle = nullptr;
    bool m_in_transaction = false;
    bool m_outer_transaction = false;  // a dm_sqldb_transaction is open
    bool m_outer_exclusive = false;    // ... and write generators join it
};

}  // namespace qel::dm::util
