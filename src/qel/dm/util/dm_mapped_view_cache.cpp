/*
 * Keeps a list of shared file views in order of use behind one lock, with m_bytes as the running
 * sum of their lengths. A reader calls find() first and, on a miss, maps the file and offers the
 * view through insert(); both calls also remove outdated entries and those of deleted files.
 * Removed entries move to a local list that is let go after the lock is released, and a view is
 * unmapped only when its last shared_ptr goes.
 */
#include "qel/dm/util/dm_mapped_view_cache.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <utility>

#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::util {

dm_mapped_view::dm_mapped_view(const char* data, uint64_t length, platform::dm_file_handle file)
    : m_data(data),
      m_length(length),
      m_slot(platform::register_mapped_view(data, length)),
      m_file(file) {}

dm_mapped_view::~dm_mapped_view() {
    // Unregistered first, so that the slot never describes an address range that is already
    // unmapped and may be reused.
    platform::unregister_mapped_view(m_slot);
    platform::dm_file_mapping_services& sys = platform::file_mapping_services();
    int error = 0;
    if (!sys.unmap_view(m_data, m_length, error)) {
        DM_LOG(error) << "fail to UnmapViewOfFile(m_p_mapped_data): error= " << error;
    }
    if (m_file != platform::invalid_file_handle) sys.close_file(m_file, error);
}

bool dm_mapped_view::file_deleted() const {
    // Without a descriptor a deletion cannot be seen, so sweep() never drops such a view.
    return m_file != platform::invalid_file_handle && platform::file_deleted(m_file);
}

namespace mapped_view_cache {

namespace {

struct entry {
    dm_file_identity identity;
    std::shared_ptr<dm_mapped_view> view;
};

class cache {
  public:
    void set_limits(uint64_t max_bytes, size_t max_entries, uint64_t min_bytes) {
        std::list<entry> dropped;  // unmapped outside the lock
        dm_mutex_scope guard(m_lock);
        m_max_bytes = max_bytes;
        m_max_entries = max_entries;
        m_min_bytes = min_bytes;
        trim(dropped);
    }
    bool wanted(uint64_t size) {
        dm_mutex_scope guard(m_lock);
        return wanted_locked(size);
    }
    std::shared_ptr<dm_mapped_view> find(const dm_file_identity& identity) {
        // Declared before the guard: locals are destroyed in reverse order, so the lock is
        // released before the views in this list are unmapped.
        std::list<entry> dropped;
        dm_mutex_scope guard(m_lock);
        const auto now = std::chrono::steady_clock::now();
        // A sweep checks the file of each entry, so lookups start one at most once a second.
        if (now - m_last_sweep >= std::chrono::seconds(1)) sweep(dropped);
        std::shared_ptr<dm_mapped_view> found;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (!it->identity.same_file(identity)) {
                ++it;
            } else if (it->identity == identity && !it->view->damaged()) {
                found = it->view;
                m_entries.splice(m_entries.begin(), m_entries, it);  // most recently used
                break;
            } else {
                // The file changed since (or lost bytes under the view): nobody gets it again.
                auto next = std::next(it);
                m_bytes -= it->view->length();
                // The next iterator is taken before this splice, because afterwards the moved one
                // belongs to dropped.
                dropped.splice(dropped.end(), m_entries, it);
                it = next;
            }
        }
        return found;
    }
    void insert(const dm_file_identity& identity, const std::shared_ptr<dm_mapped_view>& view) {
        std::list<entry> dropped;
        dm_mutex_scope guard(m_lock);
        if (!wanted_locked(view->length())) return;
        // Runs whatever the time since the last sweep, so that views of deleted files go before
        // trim() evicts any that can still be used.
        sweep(dropped);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto next = std::next(it);
            // Two readers can miss on the same file and both insert; the later view replaces the
            // earlier one, so a file has at most one entry and its length counts once.
            if (it->identity.same_file(identity)) {
                m_bytes -= it->view->length();
                dropped.splice(dropped.end(), m_entries, it);
            }
            it = next;
        }
        m_entries.push_front(entry{identity, view});
        m_bytes += view->length();
        // The new entry is not evicted here: it is at the front, and wanted_locked() has
        // established that it fits both limits on its own.
        trim(dropped);
    }
    void clear() {
        std::list<entry> dropped;
        dm_mutex_scope guard(m_lock);
        dropped.splice(dropped.end(), m_entries);
        m_bytes = 0;
    }
    size_t entry_count() {
        dm_mutex_scope guard(m_lock);
        return m_entries.size();
    }
    uint64_t mapped_bytes() {
        dm_mutex_scope guard(m_lock);
        return m_bytes;
    }

  private:
    bool wanted_locked(uint64_t size) REQUIRES(m_lock) {
        // m_max_entries starts at 0, so nothing is kept until set_limits() raises it.
        return m_max_entries != 0 && size <= m_max_bytes && size >= m_min_bytes;
    }
    // Moves the entries of deleted files to dropped.
    void sweep(std::list<entry>& dropped) REQUIRES(m_lock) {
        m_last_sweep = std::chrono::steady_clock::now();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto next = std::next(it);
            if (it->view->file_deleted()) {
                m_bytes -= it->view->length();
                dropped.splice(dropped.end(), m_entries, it);
            }
            it = next;
        }
    }
    // Moves the least recently used entries beyond the limits to dropped.
    void trim(std::list<entry>& dropped) REQUIRES(m_lock) {
        // With a limit of 100 bytes, lengths 40, 50 and 30 from front to back sum to 120; dropping
        // the 30 leaves 90 and ends the loop.
        while (!m_entries.empty() && (m_bytes > m_max_bytes || m_entries.size() > m_max_entries)) {
            m_bytes -= m_entries.back().view->length();
            dropped.splice(dropped.end(), m_entries, std::prev(m_entries.end()));
        }
    }

    dm_mutex m_lock;
    std::list<entry> m_entries GUARDED_BY(m_lock);  // most recently used first
    uint64_t m_bytes GUARDED_BY(m_lock) = 0;
    uint64_t m_max_bytes GUARDED_BY(m_lock) = 0;
    size_t m_max_entries GUARDED_BY(m_lock) = 0;
    uint64_t m_min_bytes GUARDED_BY(m_lock) = 0;
    std::chrono::steady_clock::time_point m_last_sweep GUARDED_BY(m_lock);
};

cache& the_cache() {
    static cache* instance = new cache;  // never destroyed: readers may outlive static teardown
    return *instance;
}

}  // namespace

void set_limits(uint64_t max_bytes, size_t max_entries, uint64_t min_bytes) {
    the_cache().set_limits(max_bytes, max_entries, min_bytes);
}
bool wanted(uint64_t size) {
    return the_cache().wanted(size);
}
std::shared_ptr<dm_mapped_view> find(const dm_file_identity& identity) {
    return the_cache().find(identity);
}
void insert(const dm_file_identity& identity, const std::shared_ptr<dm_mapped_view>& view) {
    the_cache().insert(identity, view);
}
void clear() {
    the_cache().clear();
}
size_t entry_count() {
    return the_cache().entry_count();
}
uint64_t mapped_bytes() {
    return the_cache().mapped_bytes();
}

}  // namespace mapped_view_cache

}  // namespace qel::dm::util
