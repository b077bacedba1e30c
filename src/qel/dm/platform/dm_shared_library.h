// A shared library loaded at run time (dlopen): the one place that loads code by path, so that
// programs can use a library that ships beside another package (DuckDB's, for dm_kcf import)
// without linking to it.
//
// The path must name a regular file (after links), checked before the loader opens it, so that a
// FIFO there cannot hold the caller; it is used as given, never searched for. The library is
// loaded with every symbol bound at once (RTLD_NOW) and kept apart from the
// program's own symbols (RTLD_LOCAL); it is unloaded when its handle is destroyed. Errors are
// std::runtime_error texts that carry the loader's own message (dlerror).
//
// Thread safety: a handle belongs to one owner; distinct handles may be used on distinct threads
// (the loader's own error text is read right after each call that failed).
#pragma once

#include <string>

namespace qel::dm::platform {

class dm_shared_library {
  public:
    // Loads the library at path. Throws std::runtime_error "<path>: not a regular file", or with
    // the system's or the loader's message, which names the path ("<path>: No such file or
    // directory", "<path>: invalid ELF header").
    explicit dm_shared_library(const std::string& path);
    ~dm_shared_library();

    dm_shared_library(const dm_shared_library&) = delete;
    dm_shared_library& operator=(const dm_shared_library&) = delete;

    // The address of the symbol `name`, or null when the library has none of that name.
    void* find_symbol(const char* name) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace qel::dm::platform
