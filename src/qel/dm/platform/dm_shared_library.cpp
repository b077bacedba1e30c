// dm_shared_library: dlopen, dlsym and dlclose behind an owning handle.
#include "qel/dm/platform/dm_shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qel::dm::platform {

dm_shared_library::dm_shared_library(const std::string& path) : path_(path) {
    // The loader would wait on a FIFO at the path for ever.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error(path + ": not a regular file");
    // A name without "/" would be searched for on the loader's paths.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = ::dlerror();
        throw std::runtime_error(message != nullptr ? std::string(message)
                                                    : path + ": cannot be loaded");
    }
}

dm_shared_library::~dm_shared_library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* dm_shared_library::find_symbol(const char* name) const {
    ::dlerror();
    return ::dlsym(handle_, name);
}

}  // namespace qel::dm::platform
