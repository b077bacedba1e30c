// dm_mmf: read-only random access to a file of any size through a sliding mapped window.
//
// The unit is chosen once, when the object is made, from the file size, the allocation
// granularity g and the available physical memory A:
//   A > 2 x size: unit = size rounded up to a multiple of g (the whole file fits one window);
//   otherwise:    unit = (size / 5 + 100,000,000) rounded up to a multiple of g, and a unit
//                 larger than A fails with DM_MMF_FAILED_CREATING_INSTANCE.
// A window starts at a multiple of the unit and is two units long (cut at the end of the file).
// get_pointer(offset) keeps the current window when offset lies in (start, start + unit] (or is 0
// for the first window) and otherwise replaces it with the window starting at the largest multiple
// of the unit below offset. The file is opened by the first get_pointer only.
//
// A window that covers the whole file is shared through the mapped view cache when it is on
// (dm_mapped_view_cache.h): the first reader maps it and leaves it there, later readers of the
// unchanged file take it from there without mapping anything.
//
// Offsets at or beyond the end of the file and texts without a terminator fail with
// DM_RPC_FILEPATH_IS_INVALID ("filepath:" + path + a reason); nothing outside the view is read.
//
// Thread safety: none. One thread uses an object at a time; get_pointer invalidates pointers
// handed out before. Readers in other threads make their own objects (the file is shared for
// reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qel/dm/platform/dm_file_mapping.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_mapped_view_cache.h"

namespace qel::dm::util {

class dm_mmf {
  public:
    // Measures the file and computes the unit; opens nothing. A file that cannot be measured fails
    // with DM_SYS_FAILED_CREATING_FILE.
    explicit dm_mmf(const std::string& path);
    virtual ~dm_mmf();
    dm_mmf(const dm_mmf&) = delete;
    dm_mmf& operator=(const dm_mmf&) = delete;

    // Pointer to the byte at offset, valid until the window moves or the object is destroyed.
    const char* get_pointer(uint64_t offset) {
        if (in_window(offset)) return m_p_mapped_data + (offset - m_window_start);
        uint64_t available = 0;
        return move_window(offset, available);
    }
    // The same, and the number of bytes readable from it (to the end of the current window; at
    // least to the end of the unit holding offset, or to the end of the file).
    const char* get_pointer(uint64_t offset, uint64_t& available) {
        if (in_window(offset)) {
            available = m_window_start + m_window_size - offset;
            return m_p_mapped_data + (offset - m_window_start);
        }
        return move_window(offset, available);
    }

    // Reads the text at offset up to the first stop byte or 0x00 into out (code page 932 texts are
    // converted to UTF-8, see decode_text). Returns the number of bytes before the terminator + 1.
    size_t read_text(uint64_t offset, char stop, std::string& out);

    // Reads up to length bytes at offset into buffer without mapping anything (headers are read
    // this way: a mapping costs page-table work that a few kilobytes do not repay). Opens the
    // file when needed; fewer bytes only at the end of the file. A failing read fails with
    // DM_MMF_FAILED_READING_FILE "error=" + code.
    size_t read_at(uint64_t offset, char* buffer, size_t length);

    // After reading through pointers from get_pointer: fails with DM_RPC_FILEPATH_IS_INVALID
    // when the file lost bytes under a view since the object was made (another process truncated
    // it). Such reads do not end the process; they see zeros (see
    // platform::register_mapped_view), and this check turns them into an error.
    void check_intact() {
        if (m_damaged || (m_view && m_view->damaged())) raise_damaged();
    }

    void unmap_view();
    void close_map_handle();
    // Fails with DM_MMF_FAILED_READING_FILE "error=" + code when the file cannot be closed.
    void close_file_handle();

    const std::string& get_file_name() const { return m_file_name; }
    uint64_t get_file_size() const { return m_file_size; }
    // The file's identity as measured when the object was made.
    const dm_file_identity& get_identity() const { return m_identity; }
    uint64_t get_granularity() const { return m_granularity; }
    uint64_t get_unit() const { return m_unit; }
    uint64_t get_window_start() const { return m_window_start; }
    uint64_t get_window_size() const { return m_window_size; }
    bool is_file_open() const { return m_file_handle != platform::invalid_file_handle; }
    bool is_mapped() const { return m_p_mapped_data != nullptr; }

    // Texts inside column files are ASCII or code page 932: bytes that can start a double-byte
    // character (0x81-0x9F, 0xA1-0xFC) make the text converted to UTF-8, otherwise it is taken
    // unchanged.
    static void decode_text(const char* bytes, size_t count, std::string& out);

    // Logs "invalid column file: <reason> filepath:<path>" and returns the failure
    // DM_RPC_FILEPATH_IS_INVALID "filepath:<path> <reason>" for a file whose bytes break its
    // format.
    static dm_exception invalid_file(const std::string& path, const std::string& reason);

  private:
    // The cheap test of the per-cell reads: offset is served by the current window, which is
    // the case when it lies in (start, start + unit], or [0, unit] for the first window.
    bool in_window(uint64_t offset) const {
        return m_p_mapped_data != nullptr && offset < m_file_size &&
               offset <= m_window_start + m_unit &&
               (offset > m_window_start || m_window_start == 0);
    }
    const char* move_window(uint64_t offset, uint64_t& available);
    [[noreturn]] void raise_damaged();
    void open_file();
    void map_window(uint64_t start);

    std::string m_file_name;
    uint64_t m_file_size = 0;
    platform::dm_file_handle m_file_handle = platform::invalid_file_handle;
    // There is no mapping object apart from the view on POSIX; the flag keeps the state machine
    // (file, mapping, view) that the release order and its messages follow.
    bool m_map_handle = false;
    // The current window's view (a whole-file view may be shared with the cache and other
    // readers), and its first byte.
    std::shared_ptr<dm_mapped_view> m_view;
    const char* m_p_mapped_data = nullptr;
    dm_file_identity m_identity;  // as measured when the object was made
    bool m_damaged = false;       // an earlier view lost bytes
    uint64_t m_window_start = 0;
    uint64_t m_window_size = 0;
    uint64_t m_granularity = 0;
    uint64_t m_unit = 0;
};

}  // namespace qel::dm::util
