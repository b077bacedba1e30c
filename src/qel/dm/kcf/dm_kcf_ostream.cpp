/*
 * Buffers the bytes of a column file and hands them to the file in large pieces, turning errno
 * results into logged exceptions. Small writes are copied into the buffer in the header's inline
 * write(); one that does not fit goes through write_slow, which empties the buffer first. close()
 * flushes, syncs and closes, and afterwards the null m_file and zero m_free mark the stream as
 * closed. The destructor is the fallback for a stream that was not closed: it logs a failed write
 * instead of throwing and does not sync.
 */
#include "qel/dm/kcf/dm_kcf_ostream.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_shift_jis.h"

static_assert(std::endian::native == std::endian::little,
              "column files are little-endian and cells are copied as they lie in memory");

namespace qel::dm::kcf {

namespace {

class posix_output_file final : public dm_kcf_output_file {
  public:
    explicit posix_output_file(int fd) : fd_(fd) {}
    ~posix_output_file() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // The system may take fewer bytes than offered, so the loop goes on from where it stopped: 100
    // bytes of which 60 are taken leave a second call for 40. A signal before any byte was taken
    // (EINTR) just repeats the call.
    int write(const char* bytes, size_t n) override {
        while (n > 0) {
            const ssize_t written = ::write(fd_, bytes, n);
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes += written;
            n -= static_cast<size_t>(written);
        }
        return 0;
    }

    int sync() override {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

    int close() override {
        const int fd = fd_;
        // Forgotten before closing, so that the destructor cannot close the same number again
        // after another open has been given it.
        fd_ = -1;
        // A failed close can hide a failed delayed write (NFS, quotas); EINTR leaves the file
        // closed on Linux, so it is not retried.
        if (::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }

  private:
    int fd_;
};

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

dm_kcf_output_file::~dm_kcf_output_file() = default;

std::unique_ptr<dm_kcf_output_file> open_kcf_output_file(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<posix_output_file>(fd);
}

dm_kcf_ostream::dm_kcf_ostream(const std::string& path, const dm_kcf_file_opener& opener)
    : m_path(path) {
    int error = 0;
    m_file = opener ? opener(path, error) : open_kcf_output_file(path, error);
    if (!m_file) fail("fail to create file", error);
    m_buffer.reset(new char[m_capacity]);
    m_free = m_capacity;
}

dm_kcf_ostream::~dm_kcf_ostream() {
    if (!m_file) return;
    if (m_used > 0 && m_file->write(m_buffer.get(), m_used) != 0) {
        DM_LOG(error) << "fail to write file: filename=" << m_path;
    }
    m_file->close();
}

void dm_kcf_ostream::fail(const char* what, int error) const {
    const std::string reason = std::generic_category().message(error);
    util::raise_logged(util::DM_SYS_FAILED_CREATING_FILE, std::string(what) + ": ",
                       "filename=" + m_path + " error=" + reason);
}

void dm_kcf_ostream::flush_buffer() {
    if (m_used == 0) return;
    const int error = m_file->write(m_buffer.get(), m_used);
    // The buffer is dropped either way: after a failure the file is incomplete and the
    // destructor must not write the same bytes again.
    m_used = 0;
    m_free = m_capacity;
    if (error != 0) fail("fail to write file", error);
}

// Reached when n >= m_free, which after close() is true even for n = 0. Flushing first keeps the
// bytes in order. A write of 25,000,000 bytes into the initial buffer makes a new one of
// 50,000,000 with half of it free; the old one is released first so that both are not held at
// once.
void dm_kcf_ostream::write_slow(const void* bytes, size_t n) {
    if (!m_file) fail("fail to write closed file", EBADF);
    flush_buffer();
    if (n >= m_capacity) {
        m_buffer.reset();
        m_capacity = 2 * n;
        m_buffer.reset(new char[m_capacity]);
        m_free = m_capacity;
    }
    std::memcpy(m_buffer.get(), bytes, n);
    m_used = n;
    m_free = m_capacity - n;
}

void dm_kcf_ostream::write_text(std::string_view text) {
    if (is_ascii(text)) {
        write(text.data(), text.size());
        return;
    }
    std::string converted;
    util::utf8_to_shift_jis(std::string(text), converted);
    write(converted.data(), converted.size());
}

void dm_kcf_ostream::write_decimal(int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    write(digits, static_cast<size_t>(result.ptr - digits));
}

void dm_kcf_ostream::close() {
    if (!m_file) return;
    flush_buffer();
    // Taking the file out of m_file before syncing makes a second close() and the destructor do
    // nothing, even when sync or close fails below. If the flush above throws, m_file is still set
    // and the destructor closes it.
    std::unique_ptr<dm_kcf_output_file> file = std::move(m_file);
    m_buffer.reset();
    m_capacity = 0;
    m_free = 0;
    // A file renamed into place or registered must hold its bytes after a crash, not an empty
    // or partial file under the final name.
    const int sync_error = file->sync();
    const int error = file->close();
    if (sync_error != 0) fail("fail to sync file", sync_error);
    if (error != 0) fail("fail to close file", error);
}

}  // namespace qel::dm::kcf
