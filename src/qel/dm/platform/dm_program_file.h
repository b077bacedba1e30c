// The file of the running program, for finding what is installed beside it.
//
// Thread safety: free function without shared state.
#pragma once

#include <string>

namespace qel::dm::platform {

// The absolute path of the running program's file, symbolic links resolved (/proc/self/exe);
// "" when it cannot be read.
std::string program_file_path();

}  // namespace qel::dm::platform
