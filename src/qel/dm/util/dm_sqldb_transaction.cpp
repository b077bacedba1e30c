#include "qel/dm/util/dm_sqldb_transaction.h"

#include "qel/dm/util/dm_sqldb.h"

namespace qel::dm::util {

dm_sqldb_transaction::dm_sqldb_transaction(dm_sqldb& db, mode m) : p_db(&db) {
    p_db->begin_outer_transaction(m == mode::exclusive);
}

dm_sqldb_transaction::~dm_sqldb_transaction() {
    if (!m_done) p_db->rollback_transaction();
}

void dm_sqldb_transaction::commit() {
    if (m_done) return;
    m_done = true;
    // A write that failed inside already rolled the whole transaction back and raised; reaching
    // here with nothing open means there is nothing left to commit.
    if (!p_db->in_transaction()) return;
    p_db->commit_outer_transaction();
}

}  // namespace qel::dm::util
