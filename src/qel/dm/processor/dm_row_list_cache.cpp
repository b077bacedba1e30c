#include "qel/dm/processor/dm_row_list_cache.h"

#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor::row_list_cache {

namespace {

// What one entry costs besides its list: the key twice (list and index) and the nodes.
constexpr uint64_t entry_overhead = 128;

uint64_t entry_bytes(const std::string& key, const std::vector<size_t>* rows,
                     const persistent::dm_row_list_basis* conditions) {
    uint64_t bytes =
        entry_overhead + 2 * static_cast<uint64_t>(key.size()) +
        (rows != nullptr ? static_cast<uint64_t>(rows->capacity()) * sizeof(size_t) : 0);
    if (conditions != nullptr) {
        for (const auto& c : *conditions)
            bytes += entry_overhead + c.proxy_id.size() + c.text.size();
    }
    return bytes;
}

struct found_entry {
    dm_shared_rows rows;
    uint64_t count = 0;
    dm_shared_basis conditions;
};

class cache {
  public:
    void set_max_bytes(uint64_t bytes) {
        util::dm_mutex_scope guard(m_lock);
        m_max_bytes = bytes;
        evict_beyond(m_max_bytes);
    }
    uint64_t max_bytes() {
        util::dm_mutex_scope guard(m_lock);
        return m_max_bytes;
    }
    // What is kept under key (with_rows: only a list), when it was kept with conditions equal to
    // *conditions (null: kept without conditions). The conditions are compared outside the lock.
    std::optional<found_entry> find(const std::string& key, bool with_rows,
                                    const persistent::dm_row_list_basis* conditions) {
        found_entry out;
        {
            util::dm_mutex_scope guard(m_lock);
            auto found = m_index.find(key);
            if (found == m_index.end() || (with_rows && found->second->rows == nullptr) ||
                (found->second->conditions == nullptr) != (conditions == nullptr)) {
                ++m_stats.misses;
                return std::nullopt;
            }
            out = found_entry{found->second->rows, found->second->count, found->second->conditions};
            if (conditions == nullptr) {
                ++m_stats.hits;
                m_lru.splice(m_lru.begin(), m_lru, found->second);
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
        auto found = m_index.find(key);
        if (found != m_index.end()) m_lru.splice(m_lru.begin(), m_lru, found->second);
        return out;
    }
    // rows null: only the count.
    void insert(const std::string& key, dm_shared_rows rows, uint64_t count,
                dm_shared_basis conditions) {
        const uint64_t bytes = entry_bytes(key, rows.get(), conditions.get());
        util::dm_mutex_scope guard(m_lock);
        if (bytes > m_max_bytes) return;
        auto found = m_index.find(key);
        if (found != m_index.end()) {
            // A count never replaces the list it is the length of.
            if (rows == nullptr && found->second->rows != nullptr &&
                same_conditions(found->second->conditions, conditions)) {
                return;
            }
            drop(found->second);
        }
        evict_beyond(m_max_bytes - bytes);
        m_lru.push_front(entry{key, std::move(rows), count, std::move(conditions), bytes});
        m_index.emplace(key, m_lru.begin());
        m_bytes += bytes;
    }
    void clear() {
        util::dm_mutex_scope guard(m_lock);
        evict_beyond(0);
    }
    dm_row_list_cache_stats stats() {
        util::dm_mutex_scope guard(m_lock);
        dm_row_list_cache_stats out = m_stats;
        out.entries = m_index.size();
        out.bytes = m_bytes;
        return out;
    }

  private:
    // rows null: only the length of the list is kept (count). conditions: what a lookup must
    // present to find the entry (null: the key alone).
    struct entry {
        std::string key;
        dm_shared_rows rows;
        uint64_t count;
        dm_shared_basis conditions;
        uint64_t bytes;
    };

    static bool same_conditions(const dm_shared_basis& a, const dm_shared_basis& b) {
        if (a == nullptr || b == nullptr) return a == b;
        return a == b || *a == *b;
    }
    using entry_list = std::list<entry>;

    void drop(entry_list::iterator it) REQUIRES(m_lock) {
        m_bytes -= it->bytes;
        m_index.erase(it->key);
        m_lru.erase(it);
    }
    void evict_beyond(uint64_t bound) REQUIRES(m_lock) {
        while (m_bytes > bound && !m_lru.empty()) {
            drop(std::prev(m_lru.end()));
            ++m_stats.evictions;
        }
    }

    util::dm_mutex m_lock;
    uint64_t m_max_bytes GUARDED_BY(m_lock) = 0;
    uint64_t m_bytes GUARDED_BY(m_lock) = 0;
    entry_list m_lru GUARDED_BY(m_lock);  // most recently used first
    std::unordered_map<std::string, entry_list::iterator> m_index GUARDED_BY(m_lock);
    dm_row_list_cache_stats m_stats GUARDED_BY(m_lock);
};

cache& the_cache() {
    static cache* instance = new cache;  // outlives request threads
    return *instance;
}

void append_field(std::string& key, const std::string& field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

}  // namespace

std::string make_key(const std::string& proxy_id, const persistent::dm_row_list_basis& basis) {
    std::string key;
    append_field(key, proxy_id);
    for (const auto& stored : basis) {
        append_field(key, stored.proxy_id);
        key += std::to_string(stored.condition_type_id);
        key += ';';
        append_field(key, stored.text);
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
    const std::optional<found_entry> found = the_cache().find(key, true, conditions);
    return found ? found->rows : nullptr;
}
std::optional<uint64_t> find_count(const std::string& key,
                                   const persistent::dm_row_list_basis* conditions) {
    const std::optional<found_entry> found = the_cache().find(key, false, conditions);
    if (!found) return std::nullopt;
    return found->rows != nullptr ? static_cast<uint64_t>(found->rows->size()) : found->count;
}
void insert_count(const std::string& key, uint64_t count, dm_shared_basis conditions) {
    the_cache().insert(key, nullptr, count, std::move(conditions));
}
void insert(const std::string& key, dm_shared_rows rows, dm_shared_basis conditions) {
    if (rows == nullptr) return;
    const uint64_t count = rows->size();
    the_cache().insert(key, std::move(rows), count, std::move(conditions));
}
void clear() {
    the_cache().clear();
}
dm_row_list_cache_stats stats() {
    return the_cache().stats();
}

}  // namespace qel::dm::processor::row_list_cache
