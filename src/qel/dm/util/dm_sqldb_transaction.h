// dm_sqldb_transaction: a transaction around several statements of one connection, for steps that
// must be atomic between processes (look a url up, insert it when absent) or read one consistent
// snapshot (a row's rowid, then its BLOB).
//
// exclusive: "BEGIN EXCLUSIVE TRANSACTION" (retried like every statement); the write generators
//            made inside join it instead of opening their own and leave the commit to commit().
// read:      "BEGIN TRANSACTION" (deferred); in WAL mode readers never wait for a writer. Writes
//            inside it are refused (the write generators cannot open their transaction).
//
// commit() runs "COMMIT TRANSACTION"; a scope left without commit() (an error) rolls back. A
// failing write generator inside an exclusive transaction rolls the whole transaction back.
//
// Thread safety: as the connection (none).
#pragma once

namespace qel::dm::util {

class dm_sqldb;

class dm_sqldb_transaction {
  public:
    enum class mode { exclusive, read };

    dm_sqldb_transaction(dm_sqldb& db, mode m);
    dm_sqldb_transaction(const dm_sqldb_transaction&) = delete;
    dm_sqldb_transaction& operator=(const dm_sqldb_transaction&) = delete;
    virtual ~dm_sqldb_transaction();

    void commit();

  private:
    dm_sqldb* p_db;
    bool m_done = false;
};

}  // namespace qel::dm::util
