// Computed proxy row lists kept in memory between requests.
//
// A proxy's row list depends only on its table and on the filter conditions and sort keys of the
// proxy and of its ancestors (its basis, as the store lists it). The cache keeps computed lists
// under a key made of the proxy id and the whole basis, texts included, so that a list is found
// again only under exactly the conditions it was computed from: a filter replaced by this process
// or by any other process sharing the store gives a new basis, hence a new key, and the older
// list is never served again (it ages out). Proxy ids are never reused, so a deleted proxy's
// lists are never found either.
//
// A list is kept as a vector of positions or, for an ascending dense list, as a bitmap over the
// table's rows (dm_row_bitmap.h): find finds only the first form, find_bitmap the second, and
// find_count either.
//
// Lists are shared: a reader holds its list (a shared pointer) for as long as it reads it, even
// when the cache lets go of it meanwhile. The cache keeps at most max_bytes bytes of lists and
// keys, least recently used out first; a list larger than the whole bound is not kept. A bound
// of 0 (the default) turns the cache off and empties it: the server sets its bound at start.
//
// An entry may name its owner (the proxy whose conditions it was computed under): an owner keeps
// at most owner_max_entries entries, the ones kept last, since the older ones belong to
// conditions the proxy has had before (a brush moving step by step leaves one list a step). A
// list the cache drops that no reader holds any more goes to the spare row buffers
// (dm_row_buffers.h) instead of back to the kernel.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_row_bitmap.h"

namespace qel::dm::processor {

using dm_shared_rows = std::shared_ptr<const std::vector<size_t>>;
using dm_shared_basis = std::shared_ptr<const persistent::dm_row_list_basis>;

namespace row_list_cache {

// The key of a proxy's list under a basis (the basis must not be empty).
std::string make_key(const std::string& proxy_id, const persistent::dm_row_list_basis& basis);
// Appends a field to a key as make_key writes its fields ("<length>:<text>"), so that no two
// sequences of fields spell the same key.
void append_key_field(std::string& key, const std::string& field);

// Sets the bound in bytes (and drops lists beyond it); 0 turns the cache off and empties it.
void set_max_bytes(uint64_t max_bytes);
uint64_t max_bytes();
bool enabled();
// An entry may be kept with the conditions it was computed from (conditions): it is then found
// only by a lookup that presents equal conditions (compared in full), so that its key may
// summarise them (a digest of long texts) without ever finding a list of other conditions; an
// entry kept without conditions is found by its key alone (conditions null).
//
// The list kept under key, or null (also when only its length is kept).
dm_shared_rows find(const std::string& key,
                    const persistent::dm_row_list_basis* conditions = nullptr);
// The list kept under key as a bitmap (insert_bitmap), or null.
dm_shared_bitmap find_bitmap(const std::string& key);
// The length of the list kept under key, or the length kept alone (insert_count), or nothing.
std::optional<uint64_t> find_count(const std::string& key,
                                   const persistent::dm_row_list_basis* conditions = nullptr);
inline constexpr size_t owner_max_entries = 4;

// Keeps rows under key (replacing what was kept there), unless the cache is off or the list is
// larger than the bound (its conditions count in its size); owner: see above (empty: none).
void insert(const std::string& key, dm_shared_rows rows, dm_shared_basis conditions = nullptr,
            const std::string& owner = "");
// Keeps a list as its bitmap (its compact form), as insert keeps a list.
void insert_bitmap(const std::string& key, dm_shared_bitmap rows, const std::string& owner = "");
// Keeps only the length of the list under key (a list kept there with the same conditions
// stays), for a count computed without its list; unless the cache is off.
void insert_count(const std::string& key, uint64_t count, dm_shared_basis conditions = nullptr,
                  const std::string& owner = "");
// Drops every list.
void clear();

struct dm_row_list_cache_stats {
    size_t entries = 0;
    uint64_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
};
dm_row_list_cache_stats stats();

}  // namespace row_list_cache

}  // namespace qel::dm::processor
