/*
 * Reads whole files and answers questions about them through POSIX descriptors. All three
 * functions open through one helper, so they agree on what counts as a readable file. Only
 * read_whole_file converts its argument from a URL; the others take a path.
 */
#include "qel/dm/util/dm_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::util {

namespace {

// Opens a path for reading; -1 when it cannot be opened or names a directory. The open never
// blocks (a FIFO without a writer would otherwise hold the caller for ever).
int open_regular_for_reading(const std::string& path, struct stat& info) {
    int fd = -1;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY stops a
        // terminal device from becoming the controlling terminal.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void read_whole_file(const std::string& url, std::string& text) {
    const std::string path = url_to_path(url);
    struct stat info {};
    const int fd = open_regular_for_reading(path, info);
    if (fd < 0) throw dm_exception(DM_SYS_FAILED_READING_FILE, "url=" + url);
    // Collected locally, so the caller's text stays unchanged when a read fails midway.
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw dm_exception(DM_SYS_FAILED_READING_FILE, "url=" + url);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Content shorter than three bytes, even empty, simply compares unequal.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    text = std::move(content);
}

bool file_exists(const std::string& path) {
    struct stat info {};
    const int fd = open_regular_for_reading(path, info);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

uint64_t get_file_size(const std::string& path) {
    struct stat info {};
    const int fd = open_regular_for_reading(path, info);
    if (fd < 0) throw dm_exception(DM_SYS_FAILED_CREATING_FILE, "filename=" + path);
    ::close(fd);
    return static_cast<uint64_t>(info.st_size);
}

}  // namespace qel::dm::util
