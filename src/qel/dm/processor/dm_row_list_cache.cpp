#include "qel/dm/processor/dm_row_list_cache.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "qel/dm/processor/dm_row_buffers.h"
#include "qel/dm/util/dm_byte_lru.h"
#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor::row_list_cache {

namespace {

// What one entry costs besides its list: the key twice (list and index) and the nodes.
constexpr uint64_t entry_overhead = 128;

uint64_t entry_bytes(const std::string& key, const std::vector<size_t>* rows,
                     const dm_row_bitmap* bitmap, const persistent::dm_row_list_basis* conditions) {
    uint64_t bytes =
        entry_overhead + 2 * static_cast<uint64_t>(key.size()) +
        (rows != nullptr ? static_cast<uint64_t>(rows->capacity()) * sizeof(size_t) : 0) +
        (bitmap != nullptr ? bitmap->bytes() : 0);
    if (conditions != nullptr) {
        for (const auto& c : *conditions)
            bytes += entry_overhead + c.proxy_id.size() + c.text.size();
    }
    return bytes;
}

struct found_entry {
    dm_shared_rows rows;
    dm_shared_bitmap bitmap;
    uint64_t count = 0;
    dm_shared_basis conditions;
};

class cache {
  public:
    void set_max_bytes(uint64_t bytes) {
        std::vector<dm_shared_rows> dropped;
        util::dm_mutex_scope guard(m_lock);
        m_max_bytes = bytes;
        evict_beyond(m_max_bytes, dropped);
        spare(dropped);
    }
    uint64_t max_bytes() {
        util::dm_mutex_scope guard(m_lock);
        return m_max_bytes;
    }
    enum class wanted { any, rows, bitmap };
    // What is kept under key (want: of that form only), when it was kept with conditions equal to
    // *conditions (null: kept without conditions). The conditions are compared outside the lock.
    std::optional<found_entry> find(const std::string& key, wanted want,
                                    const persistent::dm_row_list_basis* conditions) {
        found_entry out;
        {
            util::dm_mutex_scope guard(m_lock);
            const auto* found = m_kept.peek(key);
            if (found == nullptr || (want == wanted::rows && found->value.rows == nullptr) ||
                (want == wanted::bitmap && found->value.bitmap == nullptr) ||
                (found->value.conditions == nullptr) != (conditions == nullptr)) {
                ++m_stats.misses;
                return std::nullopt;
            }
            out = found_entry{found->value.rows, found->value.bitmap, found->value.count,
                              found->value.conditions};
            if (conditions == nullptr) {
                ++m_stats.hits;
                m_kept.find(key);  // the most recently used now
                return out;
            }
        }
        const bool same = *out.conditions == *conditions;
        util::dm_mutex_scope guard(m_lock);
        if (!same) {
            ++m_stats.misses;
            return std::nullopt;
        }
        ++m_stats.hits;
        m_kept.find(key);
        return out;
    }
    // rows and bitmap null: only the count.
    void insert(const std::string& key, dm_shared_rows rows, dm_shared_bitmap bitmap,
                uint64_t count, dm_shared_basis conditions, const std::string& owner) {
        // An owned entry's key is kept once more, in its owner's keys.
        const uint64_t bytes = entry_bytes(key, rows.get(), bitmap.get(), conditions.get()) +
                               (owner.empty() ? 0 : owner.size() + key.size());
        std::vector<dm_shared_rows> dropped;
        util::dm_mutex_scope guard(m_lock);
        if (bytes > m_max_bytes) return;
        if (const auto* found = m_kept.peek(key)) {
            // A count never replaces the list it is the length of.
            if (rows == nullptr && bitmap == nullptr &&
                (found->value.rows != nullptr || found->value.bitmap != nullptr) &&
                same_conditions(found->value.conditions, conditions)) {
                return;
            }
            drop(key, dropped);
        }
        evict_beyond(m_max_bytes - bytes, dropped);
        m_kept.push(key,
                    value{std::move(rows), std::move(bitmap), count, std::move(conditions), owner},
                    bytes);
        if (!owner.empty()) {
            m_owned[owner].push_back(key);
            // The owner's keys are those of its kept entries, oldest first (drop keeps them so):
            // beyond the bound the oldest go, never the one kept just now.
            while (m_owned[owner].size() > owner_max_entries) {
                drop(std::string(m_owned[owner].front()), dropped);
                ++m_stats.evictions;
            }
        }
        spare(dropped);
    }
    void clear() {
        std::vector<dm_shared_rows> dropped;
        util::dm_mutex_scope guard(m_lock);
        evict_beyond(0, dropped);
        spare(dropped);
    }
    dm_row_list_cache_stats stats() {
        util::dm_mutex_scope guard(m_lock);
        dm_row_list_cache_stats out = m_stats;
        out.entries = m_kept.size();
        out.bytes = m_kept.bytes();
        return out;
    }

  private:
    // rows and bitmap null: only the length of the list is kept (count). conditions: what a
    // lookup must present to find the entry (null: the key alone).
    struct value {
        dm_shared_rows rows;
        dm_shared_bitmap bitmap;
        uint64_t count;
        dm_shared_basis conditions;
        std::string owner;  // empty: none
    };
    using kept = util::dm_byte_lru<value>;

    static bool same_conditions(const dm_shared_basis& a, const dm_shared_basis& b) {
        if (a == nullptr || b == nullptr) return a == b;
        return a == b || *a == *b;
    }
    // What goes with an entry that was removed: its key in its owner's keys; its list goes to
    // dropped (freed or made spare by the caller once the lock is let go).
    void forget(kept::entry& e, std::vector<dm_shared_rows>& dropped) REQUIRES(m_lock) {
        if (!e.value.owner.empty()) {
            auto owned = m_owned.find(e.value.owner);
            std::deque<std::string>& keys = owned->second;
            keys.erase(std::find(keys.begin(), keys.end(), e.key));
            if (keys.empty()) m_owned.erase(owned);
        }
        if (e.value.rows != nullptr) dropped.push_back(std::move(e.value.rows));
    }
    void drop(const std::string& key, std::vector<dm_shared_rows>& dropped) REQUIRES(m_lock) {
        if (std::optional<kept::entry> e = m_kept.remove(key)) forget(*e, dropped);
    }
    void evict_beyond(uint64_t bound, std::vector<dm_shared_rows>& dropped) REQUIRES(m_lock) {
        while (std::optional<kept::entry> e = m_kept.remove_oldest_beyond(bound)) {
            forget(*e, dropped);
            ++m_stats.evictions;
        }
    }
    // The lists that nobody else holds become spare buffers. Readers get lists only from the
    // cache, under the lock: a list held here alone can reach no reader any more.
    void spare(std::vector<dm_shared_rows>& dropped) REQUIRES(m_lock) {
        for (dm_shared_rows& rows : dropped) {
            if (rows.use_count() != 1 || rows->capacity() == 0) continue;
            // Made by the engines as a list of its own (not const): the last holder may reuse it.
            auto* list = const_cast<std::vector<size_t>*>(rows.get());
            row_buffers::give(std::move(*list));
        }
        dropped.clear();
    }

    util::dm_mutex m_lock;
    uint64_t m_max_bytes GUARDED_BY(m_lock) = 0;
    kept m_kept GUARDED_BY(m_lock);
    // Per owner with kept entries, their keys in the order kept.
    std::unordered_map<std::string, std::deque<std::string>> m_owned GUARDED_BY(m_lock);
    dm_row_list_cache_stats m_stats GUARDED_BY(m_lock);
};

cache& the_cache() {
    static cache* instance = new cache;  // outlives request threads
    return *instance;
}

}  // namespace

void append_key_field(std::string& key, const std::string& field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

std::string make_key(const std::string& proxy_id, const persistent::dm_row_list_basis& basis) {
    std::string key;
    append_key_field(key, proxy_id);
    for (const auto& stored : basis) {
        append_key_field(key, stored.proxy_id);
        key += std::to_string(stored.condition_type_id);
        key += ';';
        append_key_field(key, stored.text);
    }
    return key;
}

void set_max_bytes(uint64_t bytes) {
    the_cache().set_max_bytes(bytes);
}
uint64_t max_bytes() {
    return the_cache().max_bytes();
}
bool enabled() {
    return max_bytes() != 0;
}
dm_shared_rows find(const std::string& key, const persistent::dm_row_list_basis* conditions) {
    const std::optional<found_entry> found = the_cache().find(key, cache::wanted::rows, conditions);
    return found ? found->rows : nullptr;
}
dm_shared_bitmap find_bitmap(const std::string& key) {
    const std::optional<found_entry> found = the_cache().find(key, cache::wanted::bitmap, nullptr);
    return found ? found->bitmap : nullptr;
}
std::optional<uint64_t> find_count(const std::string& key,
                                   const persistent::dm_row_list_basis* conditions) {
    const std::optional<found_entry> found = the_cache().find(key, cache::wanted::any, conditions);
    if (!found) return std::nullopt;
    return found->rows != nullptr ? static_cast<uint64_t>(found->rows->size()) : found->count;
}
void insert_count(const std::string& key, uint64_t count, dm_shared_basis conditions,
                  const std::string& owner) {
    the_cache().insert(key, nullptr, nullptr, count, std::move(conditions), owner);
}
void insert(const std::string& key, dm_shared_rows rows, dm_shared_basis conditions,
            const std::string& owner) {
    if (rows == nullptr) return;
    const uint64_t count = rows->size();
    the_cache().insert(key, std::move(rows), nullptr, count, std::move(conditions), owner);
}
void insert_bitmap(const std::string& key, dm_shared_bitmap rows, const std::string& owner) {
    if (rows == nullptr) return;
    const uint64_t count = rows->size();
    the_cache().insert(key, nullptr, std::move(rows), count, nullptr, owner);
}
void clear() {
    the_cache().clear();
}
dm_row_list_cache_stats stats() {
    return the_cache().stats();
}

}  // namespace qel::dm::processor::row_list_cache
