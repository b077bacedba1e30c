/*
 * Finds the running program's own file by reading the /proc/self/exe link.
 */
#include "qel/dm/platform/dm_program_file.h"

#include <limits.h>
#include <unistd.h>

namespace qel::dm::platform {

std::string program_file_path() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
    // readlink adds no closing null and cuts silently, so a full buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(path)) return "";
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace qel::dm::platform
