// dm_byte_lru: values under text keys, each with its size in bytes, most recently used first: the
// bookkeeping of the memory caches that a bound in bytes keeps (computed row lists, brush
// indexes). It holds no lock and knows no bound: its owner serialises every call, and evicts by
// taking the least recently used entries out one by one (each given back, for the owner to free
// its value or forget what else refers to it).
//
// Thread safety: none; one owner's lock guards every call.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qel::dm::util {

template <class Value>
class dm_byte_lru {
  public:
    struct entry {
        std::string key;
        Value value;
        uint64_t bytes;
    };

    // The entry under key, made the most recently used; null when there is none.
    entry* find(const std::string& key) {
        auto found = m_index.find(key);
        if (found == m_index.end()) return nullptr;
        m_list.splice(m_list.begin(), m_list, found->second);
        return &*found->second;
    }
    // The same without making it the most recently used.
    entry* peek(const std::string& key) {
        auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &*found->second;
    }
    // Keeps value under key as the most recently used; no entry may be kept under key.
    void push(std::string key, Value value, uint64_t bytes) {
        m_list.push_front(entry{std::move(key), std::move(value), bytes});
        m_index.emplace(m_list.front().key, m_list.begin());
        m_bytes += bytes;
    }
    // Removes the entry under key and gives it back; nothing when there is none.
    std::optional<entry> remove(const std::string& key) {
        auto found = m_index.find(key);
        if (found == m_index.end()) return std::nullopt;
        return take(found->second);
    }
    // While more than bound bytes are kept: removes the least recently used entry and gives it
    // back; nothing once at most bound bytes are kept.
    std::optional<entry> remove_oldest_beyond(uint64_t bound) {
        if (m_bytes <= bound || m_list.empty()) return std::nullopt;
        return take(std::prev(m_list.end()));
    }

    size_t size() const { return m_index.size(); }
    uint64_t bytes() const { return m_bytes; }

  private:
    entry take(typename std::list<entry>::iterator it) {
        entry out = std::move(*it);
        m_bytes -= out.bytes;
        m_index.erase(out.key);
        m_list.erase(it);
        return out;
    }

    std::list<entry> m_list;  // most recently used first
    std::unordered_map<std::string, typename std::list<entry>::iterator> m_index;
    uint64_t m_bytes = 0;
};

}  // namespace qel::dm::util
