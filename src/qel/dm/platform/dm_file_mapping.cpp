/*
 * Gives read-only access to files through descriptors, positional reads and memory maps, and keeps
 * a fixed table of views whose SIGBUS faults are answered with pages of zeros.
 * file_mapping_services() hands out the installed override or else one static default object. A
 * view is made by open_for_reading, create_mapping (a size check) and map_view;
 * register_mapped_view then enters it in the table that on_sigbus searches without a lock. The
 * reader must ask mapped_view_damaged before giving the slot back, since a freed slot can be taken
 * by another view.
 */
#include "qel/dm/platform/dm_file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qel/dm/platform/dm_regular_file.h"

namespace qel::dm::platform {

namespace {

dm_file_mapping_services& system_services() {
    static dm_file_mapping_services services;
    return services;
}

// Null means no override is installed, so a lookup needs only one atomic load and no lock.
std::atomic<dm_file_mapping_services*> g_current{nullptr};

// MemAvailable of /proc/meminfo counts reclaimable page cache, which is what a mapping of a file
// competes with; free pages alone would understate it badly on a busy machine.
bool read_mem_available(uint64_t& bytes) {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        // The literal text must match from the start of the line, so other lines convert nothing
        // and the loop goes on; the figure is in units of 1024 bytes.
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            bytes = static_cast<uint64_t>(kb) * 1024u;
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// ---- guarded views ----

// One registered view: [begin, end); begin 0 = free, 1 = being filled.
struct view_slot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};

constexpr size_t k_view_slots = 16384;
view_slot g_views[k_view_slots];
// A high-water mark that bounds the handler's search. It only grows: freeing a slot leaves it
// alone, and the handler passes over the slot by its begin of 0.
std::atomic<size_t> g_views_used{0};  // slots at or beyond are all free
// Replaced by the real page size before the handler is installed, so on_sigbus can round addresses
// without asking the system.
uintptr_t g_page_size = 4096;
struct sigaction g_previous_sigbus {};
std::once_flag g_sigbus_installed;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    // The handler interrupts arbitrary code, which must find errno as it left it although mmap may
    // change it.
    const int saved_errno = errno;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const size_t used = g_views_used.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        const uintptr_t begin = g_views[i].begin.load(std::memory_order_acquire);
        // Tests begin before end: a slot that is free (0) or being filled (1) has no meaningful
        // end yet. The end is exclusive.
        if (begin <= 1 || address < begin ||
            address >= g_views[i].end.load(std::memory_order_acquire)) {
            continue;
        }
        // The file lost this page: read zeros from here on, and let the reader know.
        void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
        // MAP_FIXED puts the zero page exactly over the lost one, and returning from the handler
        // runs the faulting read again, now with success. With 4096-byte pages a fault at 0x7a10
        // replaces 0x7000 to 0x7fff. The rest of the view stays mapped to the file, so each
        // further lost page that is read faults once for itself.
        if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            g_views[i].damaged.store(true, std::memory_order_release);
            errno = saved_errno;
            return;
        }
        // The address is in a registered view but could not be repaired; returning would fault
        // again without end, so the previous handling takes over.
        break;
    }
    errno = saved_errno;
    // Not a view of ours: what would have happened without this handler.
    if ((g_previous_sigbus.sa_flags & SA_SIGINFO) != 0 &&
        g_previous_sigbus.sa_sigaction != nullptr) {
        g_previous_sigbus.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN &&
        (g_previous_sigbus.sa_flags & SA_SIGINFO) == 0) {
        g_previous_sigbus.sa_handler(sig);
        return;
    }
    // The faulting read runs again and now ends the process as before.
    struct sigaction fallback {};
    // Only the disposition is reset here; the signal is not raised again, because the return to
    // the faulting instruction does that.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

// Runs once, under call_once in register_mapped_view, so g_previous_sigbus cannot be overwritten
// with on_sigbus itself, which would make the handler call itself.
void install_sigbus_handler() {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_sigbus);
}

}  // namespace

dm_mapped_view_slot register_mapped_view(const char* view, uint64_t length) {
    std::call_once(g_sigbus_installed, install_sigbus_handler);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(view);
    for (size_t i = 0; i < k_view_slots; ++i) {
        uintptr_t expected = 0;
        // Claims the slot by moving begin from 0 to 1. Two threads cannot both succeed, and the
        // handler ignores the slot until the real address is stored.
        if (!g_views[i].begin.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            continue;
        }
        g_views[i].damaged.store(false, std::memory_order_relaxed);
        g_views[i].end.store(begin + length, std::memory_order_relaxed);
        // Comes last, with release order: a handler that reads this address with acquire order
        // also sees the end and the cleared damage mark stored above.
        g_views[i].begin.store(begin, std::memory_order_release);
        size_t used = g_views_used.load(std::memory_order_relaxed);
        // Raises the mark to cover slot i before the slot is returned. A failed exchange reloads
        // used, so the loop also ends when another thread has raised the mark far enough: with i =
        // 4 it stops at once if used is already 7.
        while (used < i + 1 &&
               !g_views_used.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        return static_cast<dm_mapped_view_slot>(i);
    }
    return no_mapped_view_slot;
}

void unregister_mapped_view(dm_mapped_view_slot slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= k_view_slots) return;
    // Clearing begin alone frees the slot. It must happen before the view is unmapped, or the
    // handler could place a zero page in an address range that the system has meanwhile given to
    // something else.
    g_views[slot].begin.store(0, std::memory_order_release);
}

bool mapped_view_damaged(dm_mapped_view_slot slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= k_view_slots) return false;
    return g_views[slot].damaged.load(std::memory_order_acquire);
}

namespace {

dm_file_identity identity_of(const struct stat& info) {
    dm_file_identity identity;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
    // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005, and
    // two writes within the same second can still be told apart.
    identity.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                           static_cast<int64_t>(info.st_mtim.tv_nsec);
    return identity;
}

}  // namespace

bool identify_file(const std::string& path, dm_file_identity& identity, bool& regular) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = identity_of(info);
    regular = S_ISREG(info.st_mode);
    return true;
}

bool identify_file(dm_file_handle file, dm_file_identity& identity) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return false;
    identity = identity_of(info);
    return true;
}

dm_file_handle duplicate_file_handle(dm_file_handle file) {
    // Sets close-on-exec in the same step as the copy; a separate call would leave a moment in
    // which another thread's fork and exec could inherit the descriptor.
    const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? invalid_file_handle : copy;
}

bool file_deleted(dm_file_handle file) {
    struct stat info {};
    // An open descriptor keeps the file's data alive after its last name is removed, so the link
    // count is what shows the deletion.
    return ::fstat(file, &info) != 0 || info.st_nlink == 0;
}

dm_file_mapping_services::~dm_file_mapping_services() = default;

dm_file_handle dm_file_mapping_services::open_for_reading(const std::string& path, int& error) {
    // Non-blocking, so that a FIFO or device put in the file's place cannot hold the caller; only
    // a regular file can be mapped.
    std::uint64_t size = 0;
    const int fd = open_regular_file(path, size, error);
    return fd < 0 ? invalid_file_handle : fd;
}

bool dm_file_mapping_services::close_file(dm_file_handle file, int& error) {
    if (::close(file) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

int64_t dm_file_mapping_services::read_at(dm_file_handle file, uint64_t offset, char* buffer,
                                          uint64_t length, int& error) {
    uint64_t done = 0;
    while (done < length) {
        // pread may deliver less than asked, so the loop continues from done. Asked for 100 bytes
        // at offset 50 of a 120-byte file, it gets 70, then 0 at the end, and returns 70 with
        // error 0.
        const ssize_t n = ::pread(file, buffer + done, static_cast<size_t>(length - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    error = 0;
    return static_cast<int64_t>(done);
}

bool dm_file_mapping_services::create_mapping(dm_file_handle file, uint64_t max_size, int& error) {
    struct stat st {};
    if (::fstat(file, &st) != 0) {
        error = errno;
        return false;
    }
    // No system object is created; this check stands in for one. It describes the file at this
    // moment only, and later truncation is what the registered views deal with.
    if (static_cast<uint64_t>(st.st_size) < max_size) {
        error = EINVAL;
        return false;
    }
    error = 0;
    return true;
}

const char* dm_file_mapping_services::map_view(dm_file_handle file, uint64_t offset,
                                               uint64_t length, int& error) {
    // The mapping keeps its own reference to the file, so closing the descriptor does not end the
    // view; unmap_view must get the same address and length.
    void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, file,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        error = errno;
        return nullptr;
    }
    // Cells are read in any order; read-ahead would only waste page cache.
    ::madvise(p, static_cast<size_t>(length), MADV_RANDOM);
    error = 0;
    return static_cast<const char*>(p);
}

bool dm_file_mapping_services::unmap_view(const char* view, uint64_t length, int& error) {
    if (::munmap(const_cast<char*>(view), static_cast<size_t>(length)) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    return true;
}

uint64_t dm_file_mapping_services::allocation_granularity() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096u;
}

uint64_t dm_file_mapping_services::available_physical_memory() {
    // Reading /proc/meminfo costs tens of microseconds, as much as the rest of opening a table.
    static std::atomic<uint64_t> cached_bytes{0};
    static std::atomic<int64_t> cached_at{-1};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t at = cached_at.load(std::memory_order_acquire);
    // -1 marks a figure never read. At now = 5400 a figure from 4500 is reused, one from 4400 is
    // read anew. Threads that find it stale together may each read it, which costs time but does
    // no harm.
    if (at >= 0 && now - at < 1000) {
        return cached_bytes.load(std::memory_order_relaxed);
    }
    uint64_t bytes = 0;
    if (!read_mem_available(bytes)) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) {
            bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
        }
    }
    // The figure is stored before its time: a thread that sees the new time with acquire order
    // then also sees this figure or a newer one. A failed reading is kept as 0 for the same
    // second.
    cached_bytes.store(bytes, std::memory_order_relaxed);
    cached_at.store(now, std::memory_order_release);
    return bytes;
}

dm_file_mapping_services& file_mapping_services() {
    dm_file_mapping_services* current = g_current.load(std::memory_order_acquire);
    return current ? *current : system_services();
}

dm_file_mapping_override::dm_file_mapping_override(dm_file_mapping_services& services)
    : m_previous(g_current.exchange(&services, std::memory_order_acq_rel)) {}

dm_file_mapping_override::~dm_file_mapping_override() {
    // Puts back what was installed at construction, so nested overrides must end in reverse order
    // of their creation.
    g_current.store(m_previous, std::memory_order_release);
}

}  // namespace qel::dm::platform
