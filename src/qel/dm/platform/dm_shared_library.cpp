// dm_shared_library: dlopen, dlsym and dlclose behind an owning handle.
#include "qel/dm/platform/dm_shared_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace qel::dm::platform {

dm_shared_library::dm_shared_library(const std::string& path) : path_(path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
