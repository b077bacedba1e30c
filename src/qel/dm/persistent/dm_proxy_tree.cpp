/*
 * Walks and prunes the tree that the parent ids in proxy_tbl form. Recursive queries read
 * descendants into a forest of ids and child indexes, or ancestors into a map, and append_preorder
 * then orders a forest in memory without the database. The batch deletes remove the conditions,
 * cached row lists and rows of their proxies in one transaction. delete_proxy_batch and
 * delete_index_tree join a transaction that is already open, while delete_proxy_leaves_batch
 * starts its own.
 */
#include "qel/dm/persistent/dm_proxy_tree.h"

#include <optional>
#include <utility>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_sqldb.h"
#include "qel/dm/util/dm_sqldb_transaction.h"

namespace qel::dm::persistent {

namespace {

// A statement of the store's own SQL text, finalized when the scope ends.
class statement_scope {
  public:
    statement_scope(util::dm_sqldb& db, const std::string& sql) : db_(db) {
        db_.begin_prepare_statement(sql, false);
    }
    ~statement_scope() {
        if (!db_.has_prepared_statement()) return;
        // A destructor is noexcept by default, so an exception let out here would end the program,
        // even while another error is already on its way to the caller.
        try {
            db_.end_prepare_statement();
        } catch (...) {
        }
    }
    statement_scope(const statement_scope&) = delete;
    statement_scope& operator=(const statement_scope&) = delete;

  private:
    util::dm_sqldb& db_;
};

// The reached proxies as (id, parent, rowid); UNION (not UNION ALL) ends the walk even on a
// loop of parents in a damaged file.
std::string walk_sql(const std::string& seed_condition) {
    return "WITH RECURSIVE sub(id,parent,rid) AS (SELECT proxy_id,parent_proxy_id,rowid FROM "
           "proxy_tbl WHERE " +
           seed_condition +
           " UNION SELECT p.proxy_id,p.parent_proxy_id,p.rowid FROM proxy_tbl p JOIN sub ON "
           "p.parent_proxy_id=sub.id) SELECT id,parent FROM sub ORDER BY rid";
}

void read_forest(util::dm_sqldb& db, const std::string& sql, const std::string& value,
                 dm_proxy_forest& forest) {
    forest = dm_proxy_forest();
    statement_scope statement(db, sql);
    db.bind_string(0, value);
    while (db.exec_prepare_statement()) {
        std::string id;
        std::string parent;
        db.get_column_string(0, id);
        db.get_column_string(1, parent);
        // Taken before the id is pushed, so the size is the index that this id is about to get.
        // Rows (B,A), (C,A), (D,B) give ids B, C, D with children[A] = 0, 1 and children[B] = 2.
        forest.children[parent].push_back(forest.ids.size());
        forest.ids.push_back(std::move(id));
    }
}

// "(?,?,...,?)"; plain (not numbered) placeholders, which SQLite looks up in constant time.
std::string placeholders(std::size_t count) {
    std::string text = "(";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
    text += ')';
    return text;
}

void run_batch_statement(util::dm_sqldb& db, const std::string& sql,
                         const std::vector<std::string>& ids, std::size_t first,
                         std::size_t count) {
    statement_scope statement(db, sql);
    for (std::size_t i = 0; i < count; ++i) db.bind_string(static_cast<int>(i), ids[first + i]);
    while (db.exec_prepare_statement()) {
    }
}

}  // namespace

// The walk is seeded with the children, so proxy_id itself is not in the forest unless a loop of
// parents leads back to it.
void walk_descendants(util::dm_sqldb& db, const std::string& proxy_id, dm_proxy_forest& forest) {
    read_forest(db, walk_sql("parent_proxy_id=?1"), proxy_id, forest);
}

// The forest holds the matching proxies and everything below them, while targets holds the matches
// alone. field becomes part of the SQL text, since a column name cannot be bound as a value.
void walk_proxies_where(util::dm_sqldb& db, const char* field, const std::string& value,
                        dm_proxy_forest& forest, std::vector<std::string>& targets) {
    const std::string condition = std::string(field) + "=?1";
    read_forest(db, walk_sql(condition), value, forest);
    targets.clear();
    statement_scope statement(db, "SELECT proxy_id FROM proxy_tbl WHERE " + condition);
    db.bind_string(0, value);
    while (db.exec_prepare_statement()) {
        std::string id;
        db.get_column_string(0, id);
        targets.push_back(std::move(id));
    }
}

// Maps each proxy from proxy_id upward to its parent, proxy_id included: for C under B under A the
// keys are C, B and A. An id that is not stored gives an empty map.
void walk_ancestors(util::dm_sqldb& db, const std::string& proxy_id,
                    std::unordered_map<std::string, std::string>& parent_of) {
    parent_of.clear();
    statement_scope statement(
        db,
        "WITH RECURSIVE up(id,parent) AS (SELECT proxy_id,parent_proxy_id FROM proxy_tbl WHERE "
        "proxy_id=?1 UNION SELECT p.proxy_id,p.parent_proxy_id FROM proxy_tbl p JOIN up ON "
        "p.proxy_id=up.parent) SELECT id,parent FROM up");
    db.bind_string(0, proxy_id);
    while (db.exec_prepare_statement()) {
        std::string id;
        std::string parent;
        db.get_column_string(0, id);
        db.get_column_string(1, parent);
        parent_of.emplace(std::move(id), std::move(parent));
    }
}

// Appends the proxies below root, each parent before its children, but not root itself. A proxy in
// gone is skipped with its whole subtree. The stack is kept by hand, so a deep tree does not
// deepen the call stack.
void append_preorder(const dm_proxy_forest& forest, const std::string& root,
                     const std::unordered_set<std::string>& gone, std::vector<std::string>& out) {
    // (children of a proxy, next child to visit)
    std::vector<std::pair<const std::vector<std::size_t>*, std::size_t>> stack;
    auto push_children = [&](const std::string& id) {
        const auto found = forest.children.find(id);
        if (found != forest.children.end()) stack.emplace_back(&found->second, 0);
    };
    push_children(root);
    while (!stack.empty()) {
        auto& [children, next] = stack.back();
        if (next == children->size()) {
            stack.pop_back();
            continue;
        }
        // next is advanced before push_children, which may grow the stack and leave children and
        // next dangling. id refers into forest.ids and stays valid.
        const std::string& id = forest.ids[(*children)[next++]];
        // Every proxy has one parent, so the only loop that a walk from root can meet (in a
        // damaged file) leads back to root itself.
        if (id == root || (!gone.empty() && gone.count(id) != 0)) continue;
        out.push_back(id);
        push_children(id);
    }
}

// Returns false, with nothing deleted, when a proxy outside the batch has its parent inside it.
// For P with a child C, both may go together or C in an earlier batch, but P alone is refused.
bool delete_proxy_batch(util::dm_sqldb& db, const std::vector<std::string>& ids, std::size_t first,
                        std::size_t count) {
    if (count == 0) return true;
    const std::string list = placeholders(count);
    // Inside a caller's transaction the batch joins it.
    std::optional<util::dm_sqldb_transaction> transaction;
    if (!db.in_transaction()) {
        transaction.emplace(db, util::dm_sqldb_transaction::mode::exclusive);
    }
    {
        // A child added since the walk would be left with its parent gone.
        statement_scope statement(db, "SELECT 1 FROM proxy_tbl WHERE parent_proxy_id IN " + list +
                                          " AND proxy_id NOT IN " + list + " LIMIT 1");
        // The plain placeholders are numbered on through both lists, so each id is bound twice:
        // with count 2 the first list takes positions 0 and 1, the second 2 and 3.
        for (std::size_t i = 0; i < count; ++i) {
            db.bind_string(static_cast<int>(i), ids[first + i]);
            db.bind_string(static_cast<int>(count + i), ids[first + i]);
        }
        if (db.exec_prepare_statement()) return false;  // the transaction's scope rolls back
    }
    run_batch_statement(db, "DELETE FROM condition_tbl WHERE proxy_id IN " + list, ids, first,
                        count);
    run_batch_statement(db, "DELETE FROM proxy_index_tbl WHERE proxy_id IN " + list, ids, first,
                        count);
    run_batch_statement(db, "DELETE FROM proxy_tbl WHERE proxy_id IN " + list, ids, first, count);
    if (transaction) transaction->commit();
    return true;
}

// Removes at most k_delete_batch proxies a call and returns 0 only when nothing was left to
// remove, so a caller can repeat it until then. A chain of A, B and C takes three calls, C first,
// and the fourth returns 0.
std::size_t delete_proxy_leaves_batch(util::dm_sqldb& db) {
    const std::string limit = " LIMIT " + std::to_string(k_delete_batch);
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    std::vector<std::string> ids;
    const auto select_ids = [&](const std::string& sql) {
        statement_scope statement(db, sql);
        while (db.exec_prepare_statement()) {
            std::string id;
            db.get_column_string(0, id);
            ids.push_back(std::move(id));
        }
    };
    // Leaves first, so that no proxy is left with its parent gone.
    select_ids(
        "SELECT proxy_id FROM proxy_tbl p WHERE NOT EXISTS (SELECT 1 FROM proxy_tbl c WHERE "
        "c.parent_proxy_id=p.proxy_id)" +
        limit);
    // No leaf while proxies remain means that the parents form a loop. Taking some proxies
    // regardless breaks it; otherwise the result could be 0 with proxies still stored.
    if (ids.empty()) select_ids("SELECT proxy_id FROM proxy_tbl" + limit);
    std::size_t removed = 0;
    if (!ids.empty()) {
        const std::string list = placeholders(ids.size());
        for (const char* table : {"condition_tbl", "proxy_index_tbl", "proxy_tbl"}) {
            run_batch_statement(db,
                                std::string("DELETE FROM ") + table + " WHERE proxy_id IN " + list,
                                ids, 0, ids.size());
        }
        removed += ids.size();
    }
    // What an earlier failure may have left of proxies already gone.
    for (const char* table : {"condition_tbl", "proxy_index_tbl"}) {
        const std::string sql =
            std::string("DELETE FROM ") + table + " WHERE rowid IN (SELECT rowid FROM " + table +
            " WHERE proxy_id NOT IN (SELECT proxy_id FROM proxy_tbl)" + limit + ")";
        statement_scope statement(db, sql);
        while (db.exec_prepare_statement()) {
        }
        removed += static_cast<std::size_t>(db.changes());
    }
    transaction.commit();
    return removed;
}

// The walk is seeded with the given id and not with a row of proxy_tbl, so the lists of proxy_id
// go even when its own row is already gone.
void delete_index_tree(util::dm_sqldb& db, const std::string& proxy_id, int64_t kind) {
    std::string sql =
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT p.proxy_id FROM proxy_tbl p JOIN sub "
        "ON p.parent_proxy_id=sub.id) DELETE FROM proxy_index_tbl WHERE proxy_id IN sub";
    const bool every_kind = kind == DM_PROXY_INDEX_TYPE_ALL;
    if (!every_kind) sql += " AND type=?2";
    std::optional<util::dm_sqldb_transaction> transaction;
    if (!db.in_transaction()) {
        transaction.emplace(db, util::dm_sqldb_transaction::mode::exclusive);
    }
    {
        // The block finalizes the statement before the commit.
        statement_scope statement(db, sql);
        db.bind_string(0, proxy_id);
        if (!every_kind) db.bind_int64(1, kind);
        while (db.exec_prepare_statement()) {
        }
    }
    if (transaction) transaction->commit();
}

}  // namespace qel::dm::persistent
