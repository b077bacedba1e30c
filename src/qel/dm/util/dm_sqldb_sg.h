// The statement generators: each turns a dm_sqldb_param into SQL text and prepares it on the
// connection at once (the connection's one statement slot).
//
//   dm_sqldb_sg_insert  "INSERT INTO " + table + insert fields            (write)
//   dm_sqldb_sg_select  "SELECT " + fields + " FROM " + table + [where] + " " + limit
//   dm_sqldb_sg_update  "UPDATE " + table + " SET " + fields + [where] + " " + limit   (write)
//   dm_sqldb_sg_delete  "DELETE FROM " + table + [where] + " " + limit      (write)
//   dm_sqldb_sg_count   "SELECT COUNT(*) FROM " + table + [where]
//
// The table part begins with a blank, so the texts hold two blanks after INTO/FROM/UPDATE; the
// WHERE part exists only when a condition was added.
//
// Calling order: fill the param; construct the generator (for writes the exclusive transaction is
// now open, or the open dm_sqldb_transaction is joined); bind every placeholder on the connection
// in placeholder order (fields, then conditions); reads loop on exec_prepare_statement() and read
// columns; writes call execute() (step once, commit, finalize; any failure rolls back, finalizes
// and raises DM_DB_FAILED_EXECUTING_REQUEST "insert db" / "update db" / "delete db" with the
// cause). A write generator destroyed without execute() (an error was raised before it ran, such
// as a failed bind) rolls back and finalizes: the half-bound statement never runs, and the
// connection is left with no open transaction and no prepared statement. Read generators finalize
// in finish() or their destructor.
//
// build_sql() gives each generator's text without a connection.
//
// Thread safety: as the connection (none); a generator belongs to the caller's scope.
#pragma once

#include <cstdint>
#include <string>

namespace qel::dm::util {

class dm_sqldb;
class dm_sqldb_param;

class dm_sqldb_sg_insert {
  public:
    dm_sqldb_sg_insert(dm_sqldb& db, const dm_sqldb_param& param);
    dm_sqldb_sg_insert(const dm_sqldb_sg_insert&) = delete;
    dm_sqldb_sg_insert& operator=(const dm_sqldb_sg_insert&) = delete;
    virtual ~dm_sqldb_sg_insert();

    void execute();
    static std::string build_sql(const dm_sqldb_param& param);

  private:
    dm_sqldb* p_db;
    bool m_finished = false;
};

class dm_sqldb_sg_update {
  public:
    dm_sqldb_sg_update(dm_sqldb& db, const dm_sqldb_param& param);
    dm_sqldb_sg_update(const dm_sqldb_sg_update&) = delete;
    dm_sqldb_sg_update& operator=(const dm_sqldb_sg_update&) = delete;
    virtual ~dm_sqldb_sg_update();

    void execute();
    static std::string build_sql(const dm_sqldb_param& param);

  private:
    dm_sqldb* p_db;
    bool m_finished = false;
};

class dm_sqldb_sg_delete {
  public:
    dm_sqldb_sg_delete(dm_sqldb& db, const dm_sqldb_param& param);
    dm_sqldb_sg_delete(const dm_sqldb_sg_delete&) = delete;
    dm_sqldb_sg_delete& operator=(const dm_sqldb_sg_delete&) = delete;
    virtual ~dm_sqldb_sg_delete();

    void execute();
    static std::string build_sql(const dm_sqldb_param& param);

  private:
    dm_sqldb* p_db;
    bool m_finished = false;
};

class dm_sqldb_sg_select {
  public:
    dm_sqldb_sg_select(dm_sqldb& db, const dm_sqldb_param& param);
    dm_sqldb_sg_select(const dm_sqldb_sg_select&) = delete;
    dm_sqldb_sg_select& operator=(const dm_sqldb_sg_select&) = delete;
    virtual ~dm_sqldb_sg_select();

    // Finalizes the statement now (the destructor then does nothing).
    void finish();
    static std::string build_sql(const dm_sqldb_param& param);

  private:
    dm_sqldb* p_db;
    bool m_finished = false;
};

class dm_sqldb_sg_count {
  public:
    dm_sqldb_sg_count(dm_sqldb& db, const dm_sqldb_param& param);
    dm_sqldb_sg_count(const dm_sqldb_sg_count&) = delete;
    dm_sqldb_sg_count& operator=(const dm_sqldb_sg_count&) = delete;
    virtual ~dm_sqldb_sg_count();

    // Steps once and returns column 0; no row or NULL fails with DM_DB_FAILED_EXECUTING_REQUEST
    // "count db".
    int64_t count();
    void finish();
    static std::string build_sql(const dm_sqldb_param& param);

  private:
    dm_sqldb* p_db;
    bool m_finished = false;
};

}  // namespace qel::dm::util
