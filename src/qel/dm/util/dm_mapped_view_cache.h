// Whole-file views kept mapped between requests.
//
// Every request opens its tables anew; mapping a column file anew each time costs a page fault
// per page touched and an unmap at the end, which on a table of a few tens of megabytes takes
// longer than the scan itself. The cache keeps recently used whole-file views mapped so that
// the next reader of the same file finds its pages already in its page tables.
//
// A view is found by the identity of the file it maps: device, inode, size and modification
// time, as stat reports them when the reader opens the file. A file that is replaced gets a new
// inode and a file that grows or shrinks a new size, so a reader never gets a view of bytes the
// file no longer has by design; a file truncated while a view of it is in use damages the view
// (see platform::register_mapped_view), and a damaged view is never handed out again. The same
// inode under another size or time drops the older entry.
//
// Views are shared: an entry stays mapped while the cache or any reader holds it. The cache
// keeps at most max_entries views and max_bytes mapped bytes (evicting the least recently
// used), only of files of at least min_bytes (small files map cheaply, and the many small result
// tables would crowd out the large ones); a limit of 0 bytes (the default) turns it off.
//
// A view keeps its file's blocks on disk even after the file is deleted: each entry holds a
// descriptor of its file, and entries whose file has no name left are dropped at the next miss
// and at least once a second on hits, so that deleted tables give their disk space back.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "qel/dm/platform/dm_file_mapping.h"

namespace qel::dm::util {

using platform::dm_file_identity;

// One mapped view, registered against truncation (platform::register_mapped_view) while it
// lives; unregistered and unmapped when the last holder lets go of it.
class dm_mapped_view {
  public:
    // data: a view of length bytes made by the mapping services. file: a descriptor of the mapped
    // file that the view owns (closed with it), or platform::invalid_file_handle.
    dm_mapped_view(const char* data, uint64_t length, platform::dm_file_handle file);
    ~dm_mapped_view();
    dm_mapped_view(const dm_mapped_view&) = delete;
    dm_mapped_view& operator=(const dm_mapped_view&) = delete;

    const char* data() const { return m_data; }
    uint64_t length() const { return m_length; }
    // True once a read of the view met a page beyond the end of its file.
    bool damaged() const { return platform::mapped_view_damaged(m_slot); }
    // True when the view owns a descriptor of its file and the file was deleted.
    bool file_deleted() const;

  private:
    const char* m_data;
    uint64_t m_length;
    platform::dm_mapped_view_slot m_slot;
    platform::dm_file_handle m_file;
};

namespace mapped_view_cache {

// Sets the limits (and drops entries beyond them); max_bytes 0 turns the cache off and empties
// it.
void set_limits(uint64_t max_bytes, size_t max_entries, uint64_t min_bytes);
// Whether a view of a file of this size would be kept.
bool wanted(uint64_t size);
// The view of the file with this identity, or null. Damaged entries and entries of the same
// inode under another identity are dropped on the way.
std::shared_ptr<dm_mapped_view> find(const dm_file_identity& identity);
// Keeps view for later readers of the file (unless it is not wanted()).
void insert(const dm_file_identity& identity, const std::shared_ptr<dm_mapped_view>& view);
// Drops every entry (views in use stay mapped until their readers let go).
void clear();
size_t entry_count();
uint64_t mapped_bytes();

}  // namespace mapped_view_cache

}  // namespace qel::dm::util
