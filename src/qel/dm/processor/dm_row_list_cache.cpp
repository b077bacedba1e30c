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

uint64_t entry_bytes(const std::string& key, const std::vector<size_t>* rows) {
    return entry_overhead + 2 * static_cast<uint64_t>(key.size()) +
           (rows != nullptr ? static_cast<uint64_t>(rows->capacity()) * sizeof(size_t) : 0);
}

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
    dm_shared_rows find(const std::string& key) {
        util::dm_mutex_scope guard(m_lock);
        auto found = m_index.find(key);
        if (found == m_index.end() || found->second->rows == nullptr) {
            ++m_stats.misses;
            return nullptr;
        }
        ++m_stats.hits;
        m_lru.splice(m_lru.begin(), m_lru, found->second);
        return found->second->rows;
    }
    std::optional<uint64_t> find_count(const std::string& key) {
        util::dm_mutex_scope guard(m_lock);
        auto found = m_index.find(key);
        if (found == m_index.end()) {
            ++m_stats.misses;
            return std::nullopt;
        }
        ++m_stats.hits;
        m_lru.splice(m_lru.begin(), m_lru, found->second);
        const entry& e = *found->second;
        return e.rows != nullptr ? static_cast<uint64_t>(e.rows->size()) : e.count;
    }
    void insert(const std::string& key, dm_shared_rows rows) {
        if (rows == nullptr) return;
        const uint64_t count = rows->size();
        keep(key, std::move(rows), count);
    }
    void insert_count(const std::string& key, uint64_t count) { keep(key, nullptr, count); }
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
    // rows null: only the length of the list is kept (count).
    struct entry {
        std::string key;
        dm_shared_rows rows;
        uint64_t count;
        uint64_t bytes;
    };
    using entry_list = std::list<entry>;

    void keep(const std::string& key, dm_shared_rows rows, uint64_t count) {
        const uint64_t bytes = entry_bytes(key, rows.get());
        util::dm_mutex_scope guard(m_lock);
        if (bytes > m_max_bytes) return;
        auto found = m_index.find(key);
        if (found != m_index.end()) {
            // A length alone never replaces the list it is the length of.
            if (rows == nullptr && found->second->rows != nullptr) return;
            drop(found->second);
        }
        evict_beyond(m_max_bytes - bytes);
        m_lru.push_front(entry{key, std::move(rows), count, bytes});
        m_index.emplace(key, m_lru.begin());
        m_bytes += bytes;
    }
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
dm_shared_rows find(const std::string& key) {
    return the_cache().find(key);
}
std::optional<uint64_t> find_count(const std::string& key) {
    return the_cache().find_count(key);
}
void insert_count(const std::string& key, uint64_t count) {
    the_cache().insert_count(key, count);
}
void insert(const std::string& key, dm_shared_rows rows) {
    the_cache().insert(key, std::move(rows));
}
void clear() {
    the_cache().clear();
}
dm_row_list_cache_stats stats() {
    return the_cache().stats();
}

}  // namespace qel::dm::processor::row_list_cache
