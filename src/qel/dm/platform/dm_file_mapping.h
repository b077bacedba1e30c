// Read-only file mapping services of the operating system (POSIX open/mmap), behind a seam.
//
// dm_mmf (util/dm_mmf.h) is the only user. Every call reports failure by its result and an error
// code (errno) instead of throwing, so that the caller decides on messages and failure codes.
// Tests replace the services with dm_file_mapping_override to make any step fail or to pretend a
// different amount of free memory.
//
// Thread safety: the default services are stateless and may be used from any thread. Installing
// an override is not synchronised with users: do it while no mapping is being made.
#pragma once

#include <cstdint>
#include <string>

namespace qel::dm::platform {

using dm_file_handle = int;
inline constexpr dm_file_handle invalid_file_handle = -1;

class dm_file_mapping_services {
  public:
    virtual ~dm_file_mapping_services();

    // Opens an existing regular file for reading (shared with other readers, no read-ahead
    // wanted) without ever blocking; anything else fails (EINVAL, EISDIR).
    virtual dm_file_handle open_for_reading(const std::string& path, int& error);
    virtual bool close_file(dm_file_handle file, int& error);
    // Reads up to length bytes at offset without moving a file position (fewer only at the end
    // of the file). -1 on failure.
    virtual int64_t read_at(dm_file_handle file, uint64_t offset, char* buffer, uint64_t length,
                            int& error);
    // Stands for a mapping object that may map up to max_size bytes of the file: fails (EINVAL)
    // when the file is now shorter, so that no view ever covers bytes past its end.
    virtual bool create_mapping(dm_file_handle file, uint64_t max_size, int& error);
    // Maps length bytes from offset (a multiple of allocation_granularity()) read-only.
    // Null on failure.
    virtual const char* map_view(dm_file_handle file, uint64_t offset, uint64_t length, int& error);
    virtual bool unmap_view(const char* view, uint64_t length, int& error);
    // The unit in which views may start (the page size).
    virtual uint64_t allocation_granularity();
    // Physical memory available to new allocations without swapping, in bytes. The system's
    // figure is read at most once a second: every table opening asks for it.
    virtual uint64_t available_physical_memory();
};

// Views of files that another process may truncate while they are mapped. Reading a page of a
// view beyond the file's new end raises SIGBUS, which would end the process; for a registered
// view a SIGBUS handler (installed once, by the first registration) instead maps a page of
// zeros in place of the lost page, marks the view damaged and lets the read go on. Whoever reads
// a registered view checks mapped_view_damaged afterwards and treats a damaged view as an
// invalid file. A SIGBUS outside every registered view keeps its previous handling.
//
// Registration is lock-free and async-signal-safe on the handler's side; a view is registered
// by one thread and unregistered (before it is unmapped) by the thread that then owns it.
using dm_mapped_view_slot = int;
inline constexpr dm_mapped_view_slot no_mapped_view_slot = -1;

// A slot for [view, view + length), or no_mapped_view_slot when every slot is taken (the view
// is then read unguarded).
dm_mapped_view_slot register_mapped_view(const char* view, uint64_t length);
void unregister_mapped_view(dm_mapped_view_slot slot);
// True once a read of the view met a page beyond the end of its file.
bool mapped_view_damaged(dm_mapped_view_slot slot);

// What tells whether two openings see the same bytes: the file (device and inode), its size and
// its modification time.
struct dm_file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;

    bool same_file(const dm_file_identity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const dm_file_identity&) const = default;
};

// The identity of the file at path (links followed) and whether it is a regular file; false when
// it cannot be examined.
bool identify_file(const std::string& path, dm_file_identity& identity, bool& regular);
// The identity of an open file; false when it cannot be examined.
bool identify_file(dm_file_handle file, dm_file_identity& identity);
// A second descriptor of an open file (not inherited by child processes), or invalid_file_handle.
dm_file_handle duplicate_file_handle(dm_file_handle file);
// True when the open file has no name left (it was deleted) or cannot be examined.
bool file_deleted(dm_file_handle file);

// The services in use: the override installed last, else the operating system's.
dm_file_mapping_services& file_mapping_services();

// Installs replacement services for its lifetime (tests only); restores the previous ones.
class dm_file_mapping_override {
  public:
    explicit dm_file_mapping_override(dm_file_mapping_services& services);
    ~dm_file_mapping_override();
    dm_file_mapping_override(const dm_file_mapping_override&) = delete;
    dm_file_mapping_override& operator=(const dm_file_mapping_override&) = delete;

  private:
    dm_file_mapping_services* m_previous;
};

}  // namespace qel::dm::platform
