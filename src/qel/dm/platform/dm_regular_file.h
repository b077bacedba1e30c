// Reading a whole regular file without ever blocking on something else put at its path: the file
// is opened non-blocking (a FIFO or device cannot hold the caller at open) and checked to be a
// regular file before a byte is read.
//
// Thread safety: free function without shared state.
#pragma once

#include <cstdint>
#include <string>

namespace qel::dm::platform {

// Opens `path` for reading without blocking (O_NONBLOCK, so a FIFO cannot hold the caller) and
// checks that it is a regular file. Returns the descriptor, or -1 with an error number (errno;
// EISDIR for a folder, EINVAL for anything else that is not a regular file); `size` receives the
// file's size.
int open_regular_file(const std::string& path, std::uint64_t& size, int& error);

// The whole file at `path` into `content`. False, with an error number, when the path cannot be
// opened (errno), is not a regular file (EISDIR for a folder, EINVAL otherwise), is larger than
// `max_size` (EFBIG) or cannot be read (errno).
bool read_regular_file(const std::string& path, std::uint64_t max_size, std::string& content,
                       int& error);

// Renames `from` to `to` (same folder; an existing `to` is replaced) and syncs the folder so that
// the new name survives a crash. 0, or an errno value (a failed folder sync after the rename
// reports its error with the file already under its new name).
int rename_file_durably(const std::string& from, const std::string& to);

}  // namespace qel::dm::platform
