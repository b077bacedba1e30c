/*
 * Opens, reads and renames files through POSIX calls and reports failures as errno values. Reading
 * builds on the opening function, which supplies the descriptor and the size measured on it, so
 * the type check and the read concern the same file even if the path is replaced in between.
 * Renaming is separate and also syncs the target's folder.
 */
#include "qel/dm/platform/dm_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::dm::platform {

int open_regular_file(const std::string& path, std::uint64_t& size, int& error) {
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before fstat can
        // reject it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    error = 0;
    return fd;
}

bool read_regular_file(const std::string& path, std::uint64_t max_size, std::string& content,
                       int& error) {
    std::uint64_t size = 0;
    const int fd = open_regular_file(path, size, error);
    if (fd < 0) return false;
    bool ok = false;
    if (size > max_size) {
        error = EFBIG;
    } else {
        content.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        ok = true;
        // One read may return less than asked, hence the loop. The size is fixed at opening, so
        // bytes appended later are not read.
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A file cut short while read: what was read is not the file.
                error = n < 0 ? errno : EIO;
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok) error = 0;
    }
    ::close(fd);
    if (!ok) content.clear();
    return ok;
}

int rename_file_durably(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    // The new name is an entry of this folder, so the folder is what must be synced: "a" gives
    // ".", "/a" gives "/", "/d/a" gives "/d".
    const std::string::size_type slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? "/"
                                                          : to.substr(0, slash);
    int fd = -1;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // From here on an error means the rename has happened but may not survive a crash.
    if (fd < 0) return errno;
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems cannot sync a folder; the rename itself is done.
        if (errno != EINVAL && errno != EROFS) error = errno;
        break;
    }
    ::close(fd);
    return error;
}

}  // namespace qel::dm::platform
