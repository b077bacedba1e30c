// dm_sqldb: connection set-up, the retry policy against a competing connection, the statement
// slot and transaction rules, binds and columns, and the rollback paths of the write generators.
#include "qel/dm/util/dm_sqldb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"
#include "qel/dm/util/dm_sqldb_transaction.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::test::dm_log_capture;
using qel::dm::test::dm_test_temp_dir;
using namespace qel::dm::util;

// A second connection to the same file, straight through SQLite: the "other process".
class raw_connection {
  public:
    // No busy timeout is set on this handle, so a lock conflict comes back at once as an error
    // code and does not stall the test.
    explicit raw_connection(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    ~raw_connection() { sqlite3_close(db_); }
    // Hands back the SQLite result code and leaves the judgement to the caller, since some tests
    // use it to find out whether a lock is still held.
    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    // Returns the first column of the first row, or -1 when there is no row, which no COUNT(*) can
    // produce.
    int64_t scalar(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        int64_t value = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
        // An unfinalized statement would make sqlite3_close() refuse to close the connection.
        sqlite3_finalize(stmt);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Retries without real sleeps; records what the connection did.
struct retry_probe {
    // Number of on_busy calls so far, which is the number of attempts that met a lock.
    int busy = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    // Optional step that runs inside the busy callback, after the counter was raised, so the first
    // call receives 1. Tests use it to release the lock at a chosen attempt without needing a
    // second thread.
    std::function<void(int)> on_busy_extra;

    // The callbacks keep a pointer to this probe, so the probe must outlive the connection that
    // uses the policy. The tests declare it first for that reason.
    dm_sqldb_retry_policy policy(uint64_t attempts) {
        dm_sqldb_retry_policy p;
        p.max_attempts = attempts;
        p.interval_ms = 10;
        // Turns off the waiting inside SQLite, so that each conflict reaches the retry loop
        // immediately and can be counted.
        p.busy_timeout_ms = 0;
        p.on_busy = [this](int) {
            ++busy;
            if (on_busy_extra) on_busy_extra(busy);
        };
        p.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
        return p;
    }
};

class dm_sqldb_test : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("test.db");
        db_ = std::make_unique<dm_sqldb>(path_);
        // The tests lean on these constraints: id is an INTEGER PRIMARY KEY and therefore the
        // rowid, by which read_blob() finds a row, and it rejects duplicates. NOT NULL on name
        // provides a write that passes prepare and fails only when it is stepped.
        db_->exec_statement(
            "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL, data BLOB)");
    }

    // Shows the order that the write generators need: construct the generator, which occupies the
    // statement slot of the connection, bind through the connection, then execute. Bind indexes
    // follow the add_field_name() calls, so id is 0 and name is 1. It commits by itself unless an
    // outer transaction is open.
    void insert(int64_t id, const char* name) {
        dm_sqldb_param param("t");
        param.add_field_name("id");
        param.add_field_name("name");
        dm_sqldb_sg_insert statement(*db_, param);
        db_->bind_int64(0, id);
        db_->bind_string(1, name);
        statement.execute();
    }

    // Counts through the fixture's own connection, so rows of a transaction still open on it are
    // included.
    int64_t count_rows() {
        dm_sqldb_param param("t");
        dm_sqldb_sg_count count(*db_, param);
        return count.count();
    }

    // What a finished or failed request has to leave behind: no open transaction and a free
    // statement slot. A leftover of either kind would make the next request on this connection
    // fail.
    void expect_clean() {
        EXPECT_FALSE(db_->in_transaction());
        EXPECT_FALSE(db_->has_prepared_statement());
    }

    // Members are destroyed in reverse order, so the connection closes its file before the
    // directory object goes away.
    dm_test_temp_dir dir_;
    std::string path_;
    std::unique_ptr<dm_sqldb> db_;
};

// Runs f and returns a copy of the exception it threw. The copy lets a test inspect the error
// after the locals of f, such as generators and transactions, have been destroyed and have rolled
// back. Exceptions of other types pass through.
template <class F>
dm_exception capture(F&& f) {
    try {
        f();
    } catch (const dm_exception& e) {
        return e;
    }
    // FAIL() cannot be used in a function that returns a value. The failure is recorded here and a
    // dummy code is returned that matches no expected one.
    ADD_FAILURE() << "no dm_exception";
    return dm_exception("NONE");
}

TEST_F(dm_sqldb_test, runs_in_write_ahead_log_mode_with_its_pragmas) {
    struct pragma_case {
        const char* sql;
        std::string expected;
    };
    // Numbers are read as text too, since SQLite converts the column. A negative cache_size counts
    // KiB instead of pages, so -20000 means 20000 KiB; mmap_size is in bytes, and 1073741824 is 1
    // GiB. The page size cannot be changed once a database is in WAL mode, so it has to be set
    // before journal_mode.
    for (const pragma_case& c :
         {pragma_case{"pragma journal_mode", "wal"}, pragma_case{"pragma synchronous", "1"},
          pragma_case{"pragma cache_size", "-20000"}, pragma_case{"pragma busy_timeout", "100"},
          pragma_case{"pragma mmap_size", "1073741824"},
          pragma_case{"pragma page_size", "65536"}}) {
        db_->begin_prepare_statement(c.sql, false);
        ASSERT_TRUE(db_->exec_prepare_statement()) << c.sql;
        std::string value;
        db_->get_column_string(0, value);
        EXPECT_EQ(value, c.expected) << c.sql;
        // Frees the slot for the next round, whose prepare would otherwise fail as "not yet
        // finished".
        db_->end_prepare_statement();
    }
}

TEST_F(dm_sqldb_test, open_failure_names_code_and_file) {
    dm_log_capture log;
    // SQLite creates a missing file but not missing folders, hence error 14, SQLITE_CANTOPEN.
    const std::string bad = dir_.file("missing/folder/x.db");
    dm_exception e = capture([&] { dm_sqldb db(bad); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_OPENING_DB");
    EXPECT_EQ(e.messages().back(), "error=14 filename=" + bad);
    EXPECT_TRUE(log.has("error", "fail to open db / err_no:14 / filename:" + bad)) << log.text();
}

TEST_F(dm_sqldb_test, exec_statement_failures) {
    {
        dm_log_capture log;
        dm_exception e = capture([&] { db_->exec_statement(static_cast<const char*>(nullptr)); });
        EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
        EXPECT_EQ(e.messages().back(), "sql_exp is empty");
        EXPECT_TRUE(log.has("error", "exec_statement fail: p_sql_exp is null"));
    }
    {
        // A fresh capture, so that lines from the block above cannot satisfy these checks.
        dm_log_capture log;
        dm_exception e = capture([&] { db_->exec_statement("BOGUS"); });
        EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
        EXPECT_EQ(e.messages().back(), " sql_exp=BOGUS error=near \"BOGUS\": syntax error");
        // Result 1 is SQLITE_ERROR. The log line sets it apart from a locked database, which would
        // be worth another try.
        EXPECT_TRUE(log.has("error", "sql result(!SQLITE_LOCKED):1")) << log.text();
        EXPECT_TRUE(log.has("error",
                            "fail to exec_statement() :near \"BOGUS\": syntax error "
                            "sql_exp=BOGUS"))
            << log.text();
    }
}

TEST_F(dm_sqldb_test, busy_database_is_retried_until_attempts_are_used_up) {
    retry_probe probe;
    // Opened before the lock is taken, so that opening cannot run into it and the counters cover
    // exec_statement() alone.
    dm_sqldb contender(path_, probe.policy(5));
    raw_connection holder(path_);
    // In WAL mode an exclusive transaction still lets others read but holds the single write lock,
    // so the INSERT below meets SQLITE_BUSY.
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE TRANSACTION"), SQLITE_OK);

    dm_log_capture log;
    const char* sql = "INSERT INTO t (id, name) VALUES (1, 'a')";
    dm_exception e = capture([&] { contender.exec_statement(sql); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
    EXPECT_EQ(e.messages().back(), std::string(" sql_exp=") + sql + " error=database is locked");
    EXPECT_TRUE(log.has("error", std::string("fail to retry exec_statement() :database is locked "
                                             "sql_exp=") +
                                     sql))
        << log.text();
    EXPECT_EQ(probe.busy, 5);            // 5 attempts ...
    ASSERT_EQ(probe.sleeps.size(), 4u);  // ... with 4 pauses of the interval between them
    EXPECT_EQ(probe.sleeps.front(), std::chrono::milliseconds(10));
    holder.exec("ROLLBACK");
}

TEST_F(dm_sqldb_test, busy_database_succeeds_once_the_other_writer_commits) {
    retry_probe probe;
    raw_connection holder(path_);
    probe.on_busy_extra = [&](int busy) {
        // The lock goes away during the third busy callback, so the fourth attempt succeeds and
        // the counter stays at 3.
        if (busy == 3) holder.exec("COMMIT");
    };
    dm_sqldb contender(path_, probe.policy(100));
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE TRANSACTION"), SQLITE_OK);
    ASSERT_EQ(holder.exec("INSERT INTO t (id, name) VALUES (7, 'held')"), SQLITE_OK);

    contender.exec_statement("INSERT INTO t (id, name) VALUES (8, 'waited')");
    EXPECT_EQ(probe.busy, 3);
    // Read through a third connection: row 7 from the holder and row 8 from the contender.
    EXPECT_EQ(count_rows(), 2);  // neither write is lost
}

TEST_F(dm_sqldb_test, write_generator_waits_for_a_competing_writer) {
    retry_probe probe;
    raw_connection holder(path_);
    probe.on_busy_extra = [&](int busy) {
        // The holder wrote nothing, so this commit just releases the lock and the single row
        // counted at the end comes from the generator.
        if (busy == 2) holder.exec("COMMIT");
    };
    dm_sqldb contender(path_, probe.policy(100));
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE TRANSACTION"), SQLITE_OK);
    {
        dm_sqldb_param param("t");
        param.add_field_name("id");
        param.add_field_name("name");
        // Needs the write lock that the holder still has. The retry policy belongs to the
        // connection, so the generator waits without any code of its own for it.
        dm_sqldb_sg_insert statement(contender, param);
        contender.bind_int64(0, 1);
        contender.bind_string(1, "x");
        statement.execute();
    }
    EXPECT_EQ(probe.busy, 2);
    EXPECT_EQ(count_rows(), 1);
}

// Each row breaks one rule on purpose. The numbers in the details are SQLite result codes: 21 is
// SQLITE_MISUSE, for a bind without a statement, and 25 is SQLITE_RANGE, for an index that has no
// placeholder.
TEST_F(dm_sqldb_test, statement_slot_and_transaction_rules) {
    struct rule_case {
        const char* name;
        std::function<void(dm_sqldb&)> run;
        const char* code;
        const char* detail;
        const char* log_line;
    };
    const rule_case cases[] = {
        {"step_without_statement", [](dm_sqldb& db) { db.exec_prepare_statement(); },
         "DM_DB_FAILED_EXECUTING_REQUEST", "exec_prepare_statement fail: not yet started", ""},
        {"end_without_statement", [](dm_sqldb& db) { db.end_prepare_statement(); },
         "DM_DB_FAILED_EXECUTING_REQUEST", "end_prepare_statement fail: not yet started", ""},
        {"commit_without_transaction", [](dm_sqldb& db) { db.commit_transaction(); },
         "DM_DB_FAILED_WRITING_VALUES", "fail to commit transaction: not transactioned",
         "fail to commit transaction: not transactioned"},
        {"bind_without_statement", [](dm_sqldb& db) { db.bind_int64(0, 1); },
         "DM_DB_FAILED_ASSIGNMENT_INTEGER_ARGUMENT", "error=21", ""},
        {"null_blob",
         [](dm_sqldb& db) {
             db.begin_prepare_statement("SELECT ?", false);
             // A null pointer with a size of 4 is refused instead of being stored as NULL;
             // bind_null() is the way to store NULL.
             db.bind_blob(0, nullptr, 4);
         },
         "DM_DB_FAILED_ASSIGNMENT_BLOB_ARGUMENT", "blob is null", ""},
        {"text_index_out_of_range",
         [](dm_sqldb& db) {
             // The statement has one placeholder, index 0, so index 3 is out of range.
             db.begin_prepare_statement("SELECT ?", false);
             db.bind_string(3, "a");
         },
         "DM_DB_FAILED_ASSIGNMENT_STRING_ARGUMENT", "error=25", ""},
        {"null_index_out_of_range",
         [](dm_sqldb& db) {
             db.begin_prepare_statement("SELECT ?", false);
             db.bind_null(3);
         },
         "DM_DB_FAILED_ASSIGNMENT_NULL_ARGUMENT", "error=25", ""},
        {"blob_index_out_of_range",
         [](dm_sqldb& db) {
             static const char bytes[] = "ab";
             db.begin_prepare_statement("SELECT ?", false);
             db.bind_blob(3, bytes, 2);
         },
         "DM_DB_FAILED_ASSIGNMENT_BLOB_ARGUMENT", "error=25", ""},
        {"step_error",
         [](dm_sqldb& db) {
             // The statement is valid SQL, so prepare succeeds; the constraint is checked when the
             // row is written, during the step.
             db.begin_prepare_statement("INSERT INTO t (id, name) VALUES (1, NULL)", false);
             db.exec_prepare_statement();
         },
         "DM_DB_FAILED_EXECUTING_REQUEST", "error=NOT NULL constraint failed: t.name", ""},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows leave a prepared statement behind. A new connection per row keeps that from
        // disturbing the next one.
        dm_sqldb db(path_);
        dm_log_capture log;
        dm_exception e = capture([&] { c.run(db); });
        EXPECT_EQ(e.last_code(), c.code);
        EXPECT_EQ(e.messages().back(), c.detail);
        // Here an empty log_line means that the log is not examined.
        if (*c.log_line != '\0') {
            EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
        }
    }
}

TEST_F(dm_sqldb_test, second_prepare_fails_and_leaves_the_first_usable) {
    db_->begin_prepare_statement("SELECT 42", false);
    // Asks for a transaction as well. The occupied slot has to be noticed before one is opened, or
    // the check below would find a transaction that nobody ends.
    dm_exception e = capture([&] { db_->begin_prepare_statement("SELECT 1", true); });
    EXPECT_EQ(e.messages().back(), "begin_prepare_statement fail: not yet finished");
    EXPECT_FALSE(db_->in_transaction());
    // The first statement must still be intact: this step delivers its row, and the next returns
    // false because there are no more.
    ASSERT_TRUE(db_->exec_prepare_statement());
    EXPECT_EQ(db_->get_column_int64(0), 42);
    EXPECT_FALSE(db_->exec_prepare_statement());
    db_->end_prepare_statement();
}

TEST_F(dm_sqldb_test, second_begin_transaction_fails) {
    db_->begin_transaction();
    dm_log_capture log;
    dm_exception e = capture([&] { db_->begin_transaction(); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_STARTING_REQUEST");
    EXPECT_EQ(e.messages().back(), "fail to start transaction");
    EXPECT_TRUE(log.has("error", "fail to start transaction: transactioned"));
    // The refused call must not end the transaction that was already running, and that one must
    // still be able to commit.
    EXPECT_TRUE(db_->in_transaction());
    db_->commit_transaction();
    EXPECT_FALSE(db_->in_transaction());
}

TEST_F(dm_sqldb_test, failed_prepare_rolls_back_the_transaction_it_opened) {
    dm_log_capture log;
    dm_exception e = capture([&] { db_->begin_prepare_statement("SELEC nothing", true); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
    EXPECT_EQ(e.messages().back(), "begin_prepare_statement fail: sql_exp=SELEC nothing error=");
    EXPECT_TRUE(log.has("error", "sql result(!SQLITE_LOCKED):1"));
    EXPECT_TRUE(log.has("error",
                        "fail to dm_sqldb::begin_prepare_statement() : sql_exp=SELEC "
                        "nothing errmsg=near \"SELEC\": syntax error"))
        << log.text();
    expect_clean();
    // in_transaction() reports the connection's own view; a write from outside proves that the
    // lock in the file is gone too.
    raw_connection other(path_);
    EXPECT_EQ(other.exec("INSERT INTO t (id, name) VALUES (1, 'free')"), SQLITE_OK);
}

TEST_F(dm_sqldb_test, binds_and_columns) {
    static const unsigned char bytes[] = {1, 2, 3};
    const std::string bound_text = "text";  // bound texts are not copied: it must outlive the step
    // Binds and columns both count from 0, whereas SQLite itself counts placeholders from 1. Each
    // column returns the bind with the same index.
    db_->begin_prepare_statement("SELECT ?, ?, ?, ?, ?, ?", false);
    // Too large for 32 bits, so a narrowing on the way in or out would show.
    db_->bind_int64(0, -9000000000LL);
    // A null text pointer is stored as SQL NULL, as the column check below confirms.
    db_->bind_string(1, static_cast<const char*>(nullptr));
    db_->bind_string(2, bound_text);
    db_->bind_null(3);
    db_->bind_blob(4, bytes, 3);
    // A valid pointer with size 0 must stay distinct from NULL.
    db_->bind_blob(5, bytes, 0);
    ASSERT_TRUE(db_->exec_prepare_statement());
    EXPECT_EQ(db_->get_column_int64(0), -9000000000LL);
    std::string text = "unchanged";
    EXPECT_TRUE(db_->is_column_null(1));
    // For NULL the call returns false and leaves the output string as it was, so a caller can
    // preset a default.
    EXPECT_FALSE(db_->get_column_string(1, text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(db_->get_column_string(2, text));
    EXPECT_EQ(text, "text");
    EXPECT_TRUE(db_->is_column_null(3));
    const dm_sqldb_blob blob = db_->get_column_blob(4);
    ASSERT_EQ(blob.size, 3u);
    EXPECT_EQ(blob.data[2], 3);
    EXPECT_FALSE(db_->is_column_null(5));  // a zero-length BLOB, not NULL
    EXPECT_EQ(db_->get_column_blob(5).size, 0u);
    EXPECT_FALSE(db_->exec_prepare_statement());
    db_->end_prepare_statement();
}

TEST_F(dm_sqldb_test, count_without_row_fails) {
    dm_sqldb_param param("t");
    dm_sqldb_sg_count count(*db_, param);
    // COUNT(*) delivers exactly one row even for an empty table. That row is used up here, so
    // count() works once per object and the second call finds none.
    EXPECT_EQ(count.count(), 0);
    dm_exception e = capture([&] { count.count(); });  // the statement is done
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
    EXPECT_EQ(e.messages().back(), "count db");
}

TEST_F(dm_sqldb_test, has_table_and_has_column) {
    EXPECT_TRUE(db_->has_table("t"));
    EXPECT_FALSE(db_->has_table("u"));
    EXPECT_TRUE(db_->has_column("t", "name"));
    EXPECT_FALSE(db_->has_column("t", "datasource_type"));
    // A missing table counts as a missing column and does not raise an error.
    EXPECT_FALSE(db_->has_column("u", "name"));
    // These queries use the same statement slot as everything else and have to give it back.
    expect_clean();
}

TEST_F(dm_sqldb_test, failing_writes_roll_back_and_name_their_generator) {
    // All three cases aim at this row: one inserts its key again, one sets its name to NULL, one
    // deletes it.
    insert(1, "one");
    // Makes deletes fail with a known message, since a plain delete on this table would have no
    // constraint to violate.
    db_->exec_statement(
        "CREATE TRIGGER keep BEFORE DELETE ON t BEGIN SELECT RAISE(ABORT, 'kept'); END");
    struct write_case {
        const char* name;
        std::function<void(dm_sqldb&)> run;
        const char* detail;
        const char* cause;
    };
    const write_case cases[] = {
        {"duplicate_key",
         [](dm_sqldb& db) {
             dm_sqldb_param param("t");
             param.add_field_name("id");
             param.add_field_name("name");
             dm_sqldb_sg_insert statement(db, param);
             db.bind_int64(0, 1);
             db.bind_string(1, "again");
             statement.execute();
         },
         "insert db", "error=UNIQUE constraint failed: t.id"},
        {"not_null",
         [](dm_sqldb& db) {
             dm_sqldb_param param("t");
             param.add_field_name("name");
             param.add_condition("id", "=");
             dm_sqldb_sg_update statement(db, param);
             // Index 0 is the name in SET and index 1 the id in WHERE, so this writes NULL into a
             // NOT NULL column.
             db.bind_null(0);
             db.bind_int64(1, 1);
             statement.execute();
         },
         "update db", "error=NOT NULL constraint failed: t.name"},
        {"trigger",
         [](dm_sqldb& db) {
             dm_sqldb_param param("t");
             param.add_condition("id", "=");
             dm_sqldb_sg_delete statement(db, param);
             db.bind_int64(0, 1);
             statement.execute();
         },
         "delete db", "error=kept"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_exception e = capture([&] { c.run(*db_); });
        // The exception carries the SQLite cause first and the entry added by the generator
        // second. ASSERT stops here on another count, because the lines below index both entries.
        ASSERT_EQ(e.codes().size(), 2u) << e.what();
        EXPECT_EQ(e.codes()[0], "DM_DB_FAILED_EXECUTING_REQUEST");
        EXPECT_EQ(e.messages()[0], c.cause);
        EXPECT_EQ(e.codes()[1], "DM_DB_FAILED_EXECUTING_REQUEST");
        EXPECT_EQ(e.messages()[1], c.detail);
        // Checked inside the loop because the cases share one connection: the next generator needs
        // the free slot and its own transaction.
        expect_clean();
        // Still the one original row: the insert added nothing and the delete removed nothing.
        EXPECT_EQ(count_rows(), 1);
    }
}

TEST_F(dm_sqldb_test, write_left_by_a_failed_bind_is_rolled_back) {
    dm_exception e = capture([&] {
        dm_sqldb_param param("t");
        param.add_field_name("id");
        param.add_field_name("name");
        dm_sqldb_sg_insert statement(*db_, param);
        db_->bind_int64(0, 5);
        // The exception leaves the block while the generator is alive, so execute() is never
        // reached and the rollback has to come from the destruction of the generator.
        db_->bind_int64(7, 1);  // no such placeholder
        statement.execute();
    });
    // The error of the bind stays the last code; the abandoned generator does not add one of its
    // own.
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_ASSIGNMENT_INTEGER_ARGUMENT");
    expect_clean();
    EXPECT_EQ(count_rows(), 0);
    raw_connection other(path_);  // no lock outlives the failed request
    EXPECT_EQ(other.exec("INSERT INTO t (id, name) VALUES (1, 'free')"), SQLITE_OK);
}

TEST_F(dm_sqldb_test, write_left_without_execute_is_rolled_back_and_logged) {
    dm_log_capture log;
    {
        dm_sqldb_param param("t");
        param.add_field_name("id");
        param.add_field_name("name");
        // The block ends without execute(). No exception is under way here, so the log line is
        // what tells a caller that the write was dropped.
        dm_sqldb_sg_insert statement(*db_, param);
        db_->bind_int64(0, 5);
        db_->bind_string(1, "never");
    }
    expect_clean();
    EXPECT_EQ(count_rows(), 0);
    EXPECT_TRUE(log.has("error", "insert db: statement left without execute(); rolled back"));
}

TEST_F(dm_sqldb_test, destructor_rolls_back_an_open_transaction) {
    {
        dm_sqldb db(path_);
        // Opened by hand, without a guard object, so the destructor of the connection is all that
        // can end it.
        db.begin_transaction();
        db.exec_statement("INSERT INTO t (id, name) VALUES (1, 'lost')");
    }
    // Counted through the fixture's connection, which would see the row if it had been committed.
    EXPECT_EQ(count_rows(), 0);
}

TEST_F(dm_sqldb_test, exclusive_transaction_joins_writes_and_commits_once) {
    {
        dm_sqldb_transaction transaction(*db_, dm_sqldb_transaction::mode::exclusive);
        // The generator inside insert() finds the exclusive transaction open and joins it. Its
        // execute() must then not commit, or the first row would become visible by itself.
        insert(1, "a");
        insert(2, "b");
        EXPECT_TRUE(db_->in_transaction());
        raw_connection other(path_);
        // A reader is not blocked in WAL mode and sees the last committed state, hence 0 and not
        // an error.
        EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM t"), 0);  // nothing visible yet
        transaction.commit();
    }
    expect_clean();
    EXPECT_EQ(count_rows(), 2);
}

TEST_F(dm_sqldb_test, exclusive_transaction_left_without_commit_or_by_a_failed_write_rolls_back) {
    {
        dm_sqldb_transaction transaction(*db_, dm_sqldb_transaction::mode::exclusive);
        // The transaction object is destroyed without commit(), which has to undo the insert
        // although its execute() succeeded.
        insert(1, "a");
    }
    expect_clean();
    EXPECT_EQ(count_rows(), 0);

    // Committed by itself before the next transaction starts, so it must survive the rollback
    // below.
    insert(9, "kept");
    dm_exception e = capture([&] {
        dm_sqldb_transaction transaction(*db_, dm_sqldb_transaction::mode::exclusive);
        insert(1, "a");
        // Violates the primary key. The exception skips commit(), and the row with id 1, written
        // successfully just before, has to disappear as well: 1 row is left, not 2.
        insert(9, "duplicate");
        transaction.commit();
    });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
    expect_clean();
    EXPECT_EQ(count_rows(), 1);
}

TEST_F(dm_sqldb_test, read_transaction_refuses_writes) {
    dm_sqldb_transaction transaction(*db_, dm_sqldb_transaction::mode::read);
    // Fails with the code that a second begin_transaction() gives: a write does not join a read
    // transaction the way it joins an exclusive one.
    dm_exception e = capture([&] { insert(1, "a"); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_STARTING_REQUEST");
    // The refused write must leave the read transaction open, since commit() throws when there is
    // none.
    transaction.commit();
    expect_clean();
}

TEST_F(dm_sqldb_test, read_blob_reads_a_window) {
    std::vector<unsigned char> bytes(1000);
    // The pattern repeats every 251 bytes, so a window read from a slightly wrong offset shows
    // different values: index 500 holds 249 and index 509 holds 7.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);
    {
        dm_sqldb_param param("t");
        param.add_field_name("id");
        param.add_field_name("name");
        param.add_field_name("data");
        dm_sqldb_sg_insert statement(*db_, param);
        db_->bind_int64(0, 3);
        db_->bind_string(1, "blob");
        db_->bind_blob(2, bytes.data(), bytes.size());
        statement.execute();
    }
    unsigned char window[10] = {};
    uint64_t size = 0;
    // Reads 10 bytes from offset 500 of the row with id 3. The last argument receives the size of
    // the whole blob, 1000, not the number of bytes read.
    db_->read_blob("t", "data", 3, 500, window, sizeof window, size);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(window[0], bytes[500]);
    EXPECT_EQ(window[9], bytes[509]);

    // A window from 995 to 1005 passes the end at 1000. It is refused as a whole instead of being
    // cut to the 5 bytes that exist.
    dm_exception beyond = capture([&] { db_->read_blob("t", "data", 3, 995, window, 10, size); });
    EXPECT_EQ(beyond.last_code(), "DM_DB_FAILED_READING_BLOB");
    // No row has id 4, and this gives the same code as a window outside the blob.
    dm_exception no_row = capture([&] { db_->read_blob("t", "data", 4, 0, window, 1, size); });
    EXPECT_EQ(no_row.last_code(), "DM_DB_FAILED_READING_BLOB");
}

}  // namespace
