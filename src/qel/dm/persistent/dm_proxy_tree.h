// The proxy tree walks of the persistent store, without recursion and in a bounded number of
// statements whatever the depth or breadth of a tree.
//
// A walk is one recursive common table expression (iterative inside SQLite, along the index on
// proxy_tbl.parent_proxy_id) that returns every reached proxy with its parent; the tree order
// (depth-first, each proxy before its descendants, siblings in store order) is then built in
// memory with an explicit stack. Deletion goes in batches of at most k_delete_batch proxies, each
// batch one exclusive transaction that removes the proxies' conditions, row indexes and records;
// the caller holds the store's lock for one batch at a time only, so other clients' requests are
// answered between batches. A batch holds descendants before their ancestors, so the store never
// holds a proxy whose parent is gone; a batch whose proxies gained a child since the walk is not
// applied (the caller walks again).
//
// Thread safety: the caller holds the persistent data manager's lock around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::dm::util {
class dm_sqldb;
}

namespace qel::dm::persistent {

inline constexpr std::size_t k_delete_batch = 1000;

// Proxies reached by a walk: their ids in store order and, per parent id, its children in store
// order (indexes into ids).
struct dm_proxy_forest {
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::vector<std::size_t>> children;
};

// Every descendant of proxy_id (not proxy_id itself).
void walk_descendants(util::dm_sqldb& db, const std::string& proxy_id, dm_proxy_forest& forest);

// The proxies whose `field` ("session_id" or "client_id") equals value, and all their
// descendants. `targets` receives the matching proxies' ids.
void walk_proxies_where(util::dm_sqldb& db, const char* field, const std::string& value,
                        dm_proxy_forest& forest, std::vector<std::string>& targets);

// proxy_id and its ancestors, each with its parent id ("" for none), in one statement; a proxy
// that is not in the store ends the list.
void walk_ancestors(util::dm_sqldb& db, const std::string& proxy_id,
                    std::unordered_map<std::string, std::string>& parent_of);

// Appends the descendants of root found in forest, depth-first, each before its own descendants,
// skipping (with their subtrees) the ids in `gone`.
void append_preorder(const dm_proxy_forest& forest, const std::string& root,
                     const std::unordered_set<std::string>& gone, std::vector<std::string>& out);

// Deletes ids[first, first + count) (count <= k_delete_batch; descendants before ancestors) in
// one exclusive transaction. False, with nothing changed, when one of them has a child outside
// the batch.
bool delete_proxy_batch(util::dm_sqldb& db, const std::vector<std::string>& ids, std::size_t first,
                        std::size_t count);

// Deletes up to k_delete_batch proxies that have no child (when none is left without one, a loop
// of parents in a damaged file: any proxies) with their conditions and row indexes, then up to
// k_delete_batch conditions and row indexes whose proxy is gone, in one exclusive transaction.
// Returns how many rows went (0: nothing of the kind is left).
std::size_t delete_proxy_leaves_batch(util::dm_sqldb& db);

// Deletes the cached row indexes of proxy_id and all its descendants in one statement; kind 100
// means every kind.
void delete_index_tree(util::dm_sqldb& db, const std::string& proxy_id, int64_t kind);

}  // namespace qel::dm::persistent
