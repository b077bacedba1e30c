/*
 * Keeps one state byte per block of a column copy, and a process-wide cache that hands copies out
 * by file identity and column. A filler claims a block, writes its cells, then publishes, releases
 * or refuses it; the atomic state alone decides who may write and who may read. The cache lists
 * its copies by last use under one mutex and counts them at full size; what it drops is freed
 * after the mutex is unlocked.
 */
#include "qel/dm/kcf/dm_kcf_column_copy.h"

#include <algorithm>
#include <list>
#include <utility>

#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::kcf {

// block_num() reads m_rows, so m_rows must stay declared before m_states. With 0 rows both arrays
// still get one element.
dm_kcf_column_copy::dm_kcf_column_copy(size_t rows, uint64_t cell_size)
    : m_rows(rows),
      m_cell_size(cell_size),
      // Left uninitialised: large allocations are mapped lazily, so only filled blocks take
      // memory.
      m_cells(new char[std::max<uint64_t>(rows * cell_size, 1)]),
      m_states(new std::atomic<uint8_t>[std::max<size_t>(block_num(), 1)]) {
    for (size_t b = 0; b < block_num(); ++b) m_states[b].store(empty_state);
}

// 150000 rows make 3 blocks: two of 65536 rows, then 150000 - 131072 = 18928. b must be below
// block_num(), or the subtraction can wrap.
size_t dm_kcf_column_copy::block_length(size_t b) const {
    return std::min(block_rows, m_rows - b * block_rows);
}

char* dm_kcf_column_copy::claim(size_t b) {
    uint8_t expected = empty_state;
    // When several threads try at once, one moves the state from empty to claimed; the others get
    // null and must not write.
    if (!m_states[b].compare_exchange_strong(expected, claimed_state, std::memory_order_acq_rel)) {
        return nullptr;
    }
    return block_cells(b);
}

const char* dm_kcf_column_copy::publish(size_t b) {
    // Pairs with the acquire load in filled(): a reader that sees filled_state also sees the cells
    // written before this store. So it must come after the claimer's last write.
    m_states[b].store(filled_state, std::memory_order_release);
    return block_cells(b);
}

void dm_kcf_column_copy::release(size_t b) {
    m_states[b].store(empty_state, std::memory_order_release);
}

void dm_kcf_column_copy::refuse(size_t b) {
    m_states[b].store(refused_state, std::memory_order_release);
}

size_t dm_kcf_column_copy::filled_block_num() const {
    size_t n = 0;
    for (size_t b = 0; b < block_num(); ++b) {
        n += m_states[b].load(std::memory_order_acquire) == filled_state;
    }
    return n;
}

namespace column_copy_cache {

namespace {

struct entry {
    dm_file_identity identity;
    size_t column;
    std::shared_ptr<dm_kcf_column_copy> copy;
};

class cache {
  public:
    void set_limits(uint64_t max_bytes, uint64_t min_file_bytes) {
        // Must stay declared before the guard: locals are destroyed in reverse order, so the
        // unlock comes first.
        std::list<entry> dropped;  // freed outside the lock
        util::dm_mutex_scope guard(m_lock);
        m_max_bytes = max_bytes;
        m_min_file_bytes = min_file_bytes;
        trim(dropped);
    }
    std::shared_ptr<dm_kcf_column_copy> get(const dm_file_identity& identity, size_t col,
                                            size_t rows, uint64_t cell_size, uint64_t record_size) {
        std::list<entry> dropped;
        util::dm_mutex_scope guard(m_lock);
        const uint64_t bytes = static_cast<uint64_t>(rows) * cell_size;
        // A 4-byte cell needs records of at least 12 bytes, an 8-byte cell 24. Refusals here count
        // neither as hits nor as misses.
        if (m_max_bytes == 0 || identity.size < m_min_file_bytes || record_size < 3 * cell_size ||
            bytes == 0 || bytes > m_max_bytes) {
            return nullptr;
        }
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            // Taken before the entry may be spliced into dropped, where its successor would belong
            // to the other list.
            auto next = std::next(it);
            if (it->identity == identity) {
                if (it->column == col && it->copy->row_num() == rows &&
                    it->copy->cell_size() == cell_size) {
                    ++m_hits;
                    m_entries.splice(m_entries.begin(), m_entries, it);  // most recently used
                    return m_entries.front().copy;
                }
            } else if (it->identity.same_file(identity)) {
                // The file changed since: its copies are never handed out again.
                m_bytes -= it->copy->byte_size();
                dropped.splice(dropped.end(), m_entries, it);
            }
            it = next;
        }
        ++m_misses;
        auto copy = std::make_shared<dm_kcf_column_copy>(rows, cell_size);
        m_entries.push_front(entry{identity, col, copy});
        m_bytes += bytes;
        // The new copy is at the front and fits the bound by itself, so trimming from the back
        // never reaches it.
        trim(dropped);
        return copy;
    }
    void clear() {
        std::list<entry> dropped;
        util::dm_mutex_scope guard(m_lock);
        dropped.splice(dropped.end(), m_entries);
        m_bytes = 0;
    }
    dm_column_copy_cache_stats stats() {
        util::dm_mutex_scope guard(m_lock);
        return dm_column_copy_cache_stats{m_entries.size(), m_bytes, m_hits, m_misses, m_evictions};
    }

  private:
    // Moves the least recently used copies beyond the bound to dropped.
    void trim(std::list<entry>& dropped) REQUIRES(m_lock) {
        // Each copy has at least one byte, since get() refuses empty ones, so a bound of 0 empties
        // the list.
        while (!m_entries.empty() && m_bytes > m_max_bytes) {
            m_bytes -= m_entries.back().copy->byte_size();
            ++m_evictions;
            dropped.splice(dropped.end(), m_entries, std::prev(m_entries.end()));
        }
    }

    util::dm_mutex m_lock;
    std::list<entry> m_entries GUARDED_BY(m_lock);  // most recently used first
    uint64_t m_bytes GUARDED_BY(m_lock) = 0;
    uint64_t m_max_bytes GUARDED_BY(m_lock) = 0;
    uint64_t m_min_file_bytes GUARDED_BY(m_lock) = 0;
    uint64_t m_hits GUARDED_BY(m_lock) = 0;
    uint64_t m_misses GUARDED_BY(m_lock) = 0;
    uint64_t m_evictions GUARDED_BY(m_lock) = 0;
};

cache& the_cache() {
    static cache* instance = new cache;  // never destroyed: tables may outlive static teardown
    return *instance;
}

}  // namespace

void set_limits(uint64_t max_bytes, uint64_t min_file_bytes) {
    the_cache().set_limits(max_bytes, min_file_bytes);
}
std::shared_ptr<dm_kcf_column_copy> get(const dm_file_identity& identity, size_t col, size_t rows,
                                        uint64_t cell_size, uint64_t record_size) {
    return the_cache().get(identity, col, rows, cell_size, record_size);
}
void clear() {
    the_cache().clear();
}
dm_column_copy_cache_stats stats() {
    return the_cache().stats();
}

}  // namespace column_copy_cache

}  // namespace qel::dm::kcf
