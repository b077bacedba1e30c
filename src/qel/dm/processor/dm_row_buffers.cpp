/*
 * Holds one process-wide pool of emptied vectors, which callers hand in with give and get back by
 * capacity with take. The free functions forward to that single object. Its mutex guards the
 * buffers together with the running total of their bytes, and both must change under the same lock
 * for the byte bound to hold.
 */
#include "qel/dm/processor/dm_row_buffers.h"

#include <utility>

#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor::row_buffers {

namespace {

class pool {
  public:
    std::vector<size_t> take(size_t min_capacity, size_t max_capacity) {
        std::vector<size_t> out;
        util::dm_mutex_scope guard(m_lock);
        // The size of m_free stands for "none found yet".
        size_t best = m_free.size();
        for (size_t i = 0; i < m_free.size(); ++i) {
            const size_t capacity = m_free[i].capacity();
            if (capacity >= min_capacity && capacity <= max_capacity &&
                (best == m_free.size() || capacity < m_free[best].capacity())) {
                best = i;
            }
        }
        if (best == m_free.size()) return out;
        out = std::move(m_free[best]);
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(best));
        // Moving a vector keeps its capacity, so this subtracts exactly what give added.
        m_bytes -= out.capacity() * sizeof(size_t);
        return out;
    }
    void give(std::vector<size_t>&& list) {
        list.clear();
        const uint64_t bytes = list.capacity() * sizeof(size_t);
        // A list without capacity would only use up one of the max_buffers places.
        if (bytes == 0) return;
        // Declared before guard because locals are destroyed in reverse order: the mutex is
        // released first, then the memory is freed.
        std::vector<size_t> dropped;  // freed outside the lock
        util::dm_mutex_scope guard(m_lock);
        // The newcomer is turned away and kept buffers stay: with 500 MiB held, a 20 MiB list is
        // freed.
        if (m_free.size() >= max_buffers || m_bytes + bytes > max_bytes) {
            dropped = std::move(list);
            return;
        }
        m_bytes += bytes;
        m_free.push_back(std::move(list));
    }
    void clear() {
        // Before guard for the same reason as in give.
        std::vector<std::vector<size_t>> dropped;
        util::dm_mutex_scope guard(m_lock);
        dropped.swap(m_free);
        m_bytes = 0;
    }
    uint64_t kept_bytes() {
        util::dm_mutex_scope guard(m_lock);
        return m_bytes;
    }

  private:
    util::dm_mutex m_lock;
    std::vector<std::vector<size_t>> m_free GUARDED_BY(m_lock);
    uint64_t m_bytes GUARDED_BY(m_lock) = 0;
};

pool& the_pool() {
    static pool* instance = new pool;  // never destroyed: threads may outlive static teardown
    return *instance;
}

}  // namespace

std::vector<size_t> take(size_t min_capacity, size_t max_capacity) {
    return the_pool().take(min_capacity, max_capacity);
}
void give(std::vector<size_t>&& list) {
    the_pool().give(std::move(list));
}
void clear() {
    the_pool().clear();
}
uint64_t kept_bytes() {
    return the_pool().kept_bytes();
}

}  // namespace qel::dm::processor::row_buffers
