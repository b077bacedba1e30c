/*
 * Builds statement text from a dm_sqldb_param and ties the prepared statement to the lifetime of a
 * generator object. Constructors prepare at once, with a transaction for insert, update and delete
 * and without one for select and count. The caller then binds and either executes the write or
 * steps the read. All generators share the connection's single statement slot, so one must be done
 * before the next is constructed. Destructors clean up whatever execute() or finish() did not.
 */
#include "qel/dm/util/dm_sqldb_sg.h"

#include <exception>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_sqldb.h"
#include "qel/dm/util/dm_sqldb_param.h"

namespace qel::dm::util {

namespace {

// Step once, commit (unless an outer dm_sqldb_transaction owns the commit), finalize. Any
// failure rolls back, finalizes and is raised as `detail` with the cause.
void finish_write(dm_sqldb& db, const char* detail) {
    try {
        db.exec_prepare_statement();
        // Inside an outer exclusive transaction the write stays uncommitted here, so it becomes
        // permanent only when that transaction commits.
        if (!db.in_outer_exclusive_transaction()) db.commit_transaction();
        db.end_prepare_statement();
    } catch (const std::exception& cause) {
        // The rollback also ends a joined outer transaction, so earlier writes made in it are lost
        // together with this one.
        db.rollback_transaction();
        // The slot may already be empty if the failure came from the finalize step, hence the
        // check.
        if (db.has_prepared_statement()) db.end_prepare_statement();
        throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST, cause, detail);
    }
}

// The write was never run (its scope was left by an error, or execute() was forgotten): nothing
// of it may reach the file, and no lock or statement may outlive it.
void abandon_write(dm_sqldb& db, const char* detail) noexcept {
    try {
        // While another exception unwinds the stack, that error already explains the missing
        // execute(), so only a plain forgotten call is logged. The catch-all keeps a failing log
        // call from ending the process, as this function is noexcept.
        if (std::uncaught_exceptions() == 0) {
            DM_LOG(error) << detail << ": statement left without execute(); rolled back";
        }
    } catch (...) {
    }
    db.rollback_transaction();
    if (db.has_prepared_statement()) {
        try {
            db.end_prepare_statement();
        } catch (...) {
        }
    }
}

// Runs from destructors, so a failing finalize is swallowed. The slot belongs to the connection
// and not to the generator: this ends whatever statement is prepared at that moment.
void finish_read(dm_sqldb& db) noexcept {
    if (!db.has_prepared_statement()) return;
    try {
        db.end_prepare_statement();
    } catch (...) {
    }
}

void append_where(std::string& sql, const dm_sqldb_param& param) {
    if (!param.has_conditions()) return;
    sql += " WHERE ";
    param.append_where_conditions(sql);
}

}  // namespace

// --- insert -------------------------------------------------------------------------------------

std::string dm_sqldb_sg_insert::build_sql(const dm_sqldb_param& param) {
    std::string sql = "INSERT INTO ";
    param.append_table_name(sql);
    param.append_insert_field_names(sql);
    return sql;
}

dm_sqldb_sg_insert::dm_sqldb_sg_insert(dm_sqldb& db, const dm_sqldb_param& param) : p_db(&db) {
    // If preparation throws, the object was never constructed and its destructor does not run;
    // begin_prepare_statement itself rolls back the transaction it opened.
    p_db->begin_prepare_statement(build_sql(param), true);
}

dm_sqldb_sg_insert::~dm_sqldb_sg_insert() {
    if (!m_finished) abandon_write(*p_db, "insert db");
}

void dm_sqldb_sg_insert::execute() {
    // Set before the write runs: finish_write cleans up after its own failures, so the destructor
    // must not abandon the write a second time.
    m_finished = true;
    finish_write(*p_db, "insert db");
}

// --- update -------------------------------------------------------------------------------------

std::string dm_sqldb_sg_update::build_sql(const dm_sqldb_param& param) {
    std::string sql = "UPDATE ";
    param.append_table_name(sql);
    sql += " SET ";
    // SET placeholders precede those of WHERE, so with two fields and one condition the fields
    // bind at 0 and 1 and the condition at 2.
    param.append_update_field_names(sql);
    append_where(sql, param);
    sql += ' ';
    param.append_limit(sql);
    return sql;
}

dm_sqldb_sg_update::dm_sqldb_sg_update(dm_sqldb& db, const dm_sqldb_param& param) : p_db(&db) {
    p_db->begin_prepare_statement(build_sql(param), true);
}

dm_sqldb_sg_update::~dm_sqldb_sg_update() {
    if (!m_finished) abandon_write(*p_db, "update db");
}

void dm_sqldb_sg_update::execute() {
    m_finished = true;
    finish_write(*p_db, "update db");
}

// --- delete -------------------------------------------------------------------------------------

std::string dm_sqldb_sg_delete::build_sql(const dm_sqldb_param& param) {
    std::string sql = "DELETE FROM ";
    param.append_table_name(sql);
    // Without conditions no WHERE is added, and the statement then covers every row of the table.
    append_where(sql, param);
    sql += ' ';
    param.append_limit(sql);
    return sql;
}

dm_sqldb_sg_delete::dm_sqldb_sg_delete(dm_sqldb& db, const dm_sqldb_param& param) : p_db(&db) {
    p_db->begin_prepare_statement(build_sql(param), true);
}

dm_sqldb_sg_delete::~dm_sqldb_sg_delete() {
    if (!m_finished) abandon_write(*p_db, "delete db");
}

void dm_sqldb_sg_delete::execute() {
    m_finished = true;
    finish_write(*p_db, "delete db");
}

// --- select -------------------------------------------------------------------------------------

std::string dm_sqldb_sg_select::build_sql(const dm_sqldb_param& param) {
    std::string sql = "SELECT ";
    param.append_select_field_names(sql);
    sql += " FROM ";
    param.append_table_name(sql);
    append_where(sql, param);
    sql += ' ';
    param.append_limit(sql);
    return sql;
}

dm_sqldb_sg_select::dm_sqldb_sg_select(dm_sqldb& db, const dm_sqldb_param& param) : p_db(&db) {
    // No transaction is requested for a read, so finalizing the statement is all the cleanup it
    // needs.
    p_db->begin_prepare_statement(build_sql(param), false);
}

dm_sqldb_sg_select::~dm_sqldb_sg_select() {
    if (!m_finished) finish_read(*p_db);
}

void dm_sqldb_sg_select::finish() {
    if (m_finished) return;
    // Marked first, so that a throwing finalize is not tried again by the destructor.
    m_finished = true;
    p_db->end_prepare_statement();
}

// --- count --------------------------------------------------------------------------------------

std::string dm_sqldb_sg_count::build_sql(const dm_sqldb_param& param) {
    std::string sql = "SELECT COUNT(*) FROM ";
    param.append_table_name(sql);
    append_where(sql, param);
    return sql;
}

dm_sqldb_sg_count::dm_sqldb_sg_count(dm_sqldb& db, const dm_sqldb_param& param) : p_db(&db) {
    p_db->begin_prepare_statement(build_sql(param), false);
}

dm_sqldb_sg_count::~dm_sqldb_sg_count() {
    if (!m_finished) finish_read(*p_db);
}

int64_t dm_sqldb_sg_count::count() {
    // COUNT(*) yields a single row, so one step is enough. The statement stays in the slot
    // afterwards, also when this throws, until finish() or the destructor ends it.
    if (p_db->exec_prepare_statement() && !p_db->is_column_null(0)) {
        return p_db->get_column_int64(0);
    }
    throw dm_exception(DM_DB_FAILED_EXECUTING_REQUEST, "count db");
}

void dm_sqldb_sg_count::finish() {
    if (m_finished) return;
    m_finished = true;
    p_db->end_prepare_statement();
}

}  // namespace qel::dm::util
