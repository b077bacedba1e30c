// dm_kcf_ostream: the buffered binary output of a column file.
//
// Everything written goes through one buffer (initially 10,000,000 bytes) so that the many 4- and
// 8-byte cells become few large file writes; a single write not smaller than the buffer replaces
// it with one of twice that size. Numbers are written little-endian. write_text writes ASCII
// texts unchanged and any other text converted from UTF-8 to code page 932, without terminator.
//
// The file itself sits behind dm_kcf_output_file so that tests can make opening, writing or
// closing fail. Every failure is a dm_exception DM_SYS_FAILED_CREATING_FILE naming the path:
// opening fails in the constructor, writing in write() or close(). close() writes the rest of the
// buffer, makes the file durable (fsync) and closes it; call it to learn whether the file is
// complete. A stream destroyed
// without close() (a write that failed part-way) still writes what it holds, best effort, and the
// partial file stays on disk.
//
// Thread safety: none; one stream belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qel::dm::kcf {

// The file behind a stream. Results are 0 or an errno value.
class dm_kcf_output_file {
  public:
    virtual ~dm_kcf_output_file();
    // Writes all n bytes or fails.
    virtual int write(const char* bytes, size_t n) = 0;
    // Makes what was written durable (fsync); files that are not on a disk have nothing to do.
    virtual int sync() { return 0; }
    virtual int close() = 0;
};

// Opens (creates or truncates) the file at a UTF-8 path for writing; null with error set to an
// errno value when that fails.
using dm_kcf_file_opener =
    std::function<std::unique_ptr<dm_kcf_output_file>(const std::string& path, int& error)>;

// The real file system (POSIX open/write/close).
std::unique_ptr<dm_kcf_output_file> open_kcf_output_file(const std::string& path, int& error);

class dm_kcf_ostream {
  public:
    static constexpr size_t kInitialCapacity = 10'000'000;

    // Opens the file at path (UTF-8, used unchanged) with opener, or with open_kcf_output_file
    // when opener is empty.
    explicit dm_kcf_ostream(const std::string& path, const dm_kcf_file_opener& opener = {});
    virtual ~dm_kcf_ostream();

    dm_kcf_ostream(const dm_kcf_ostream&) = delete;
    dm_kcf_ostream& operator=(const dm_kcf_ostream&) = delete;

    void write(const void* bytes, size_t n) {
        // m_free never exceeds the capacity, so this is also the "smaller than the buffer" case.
        if (n < m_free) {
            std::memcpy(m_buffer.get() + m_used, bytes, n);
            m_used += n;
            m_free -= n;
            return;
        }
        write_slow(bytes, n);
    }
    void write_int32(int32_t value) { write(&value, sizeof value); }
    void write_double(double value) { write(&value, sizeof value); }
    void write_text(std::string_view text);
    // Plain decimal digits, "-" for negatives.
    void write_decimal(int64_t value);

    // Writes the rest of the buffer, syncs and closes the file; later writes are not allowed.
    void close();

    size_t get_capacity() const { return m_capacity; }
    const std::string& get_path() const { return m_path; }

  private:
    void write_slow(const void* bytes, size_t n);
    void flush_buffer();
    [[noreturn]] void fail(const char* what, int error) const;

    std::string m_path;
    std::unique_ptr<dm_kcf_output_file> m_file;
    size_t m_capacity = kInitialCapacity;
    std::unique_ptr<char[]> m_buffer;
    size_t m_free = 0;  // m_capacity - m_used
    size_t m_used = 0;  // the current write position
};

}  // namespace qel::dm::kcf
