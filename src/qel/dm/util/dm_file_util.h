// Whole-file reads and file tests. Paths are UTF-8 and reach the operating system unchanged.
//
// - read_whole_file(url, text): applies url_to_path, reads the whole file, drops a leading UTF-8
//   byte-order mark. A file that cannot be opened or read (or is a directory) raises
//   DM_SYS_FAILED_READING_FILE "url=<url as given>".
// - file_exists(path): true if the path names a file that can be opened for reading (a directory
//   is not a file).
// - get_file_size(path): the size in bytes as a 64-bit number, so that files of 4 GiB and more
//   are measured correctly. A path that cannot be opened for reading (or is a directory) raises
//   DM_SYS_FAILED_CREATING_FILE "filename=<path as given>".
//
// Thread safety: free of shared state.
#pragma once

#include <cstdint>
#include <string>

namespace qel::dm::util {

void read_whole_file(const std::string& url, std::string& text);
bool file_exists(const std::string& path);
uint64_t get_file_size(const std::string& path);

}  // namespace qel::dm::util
