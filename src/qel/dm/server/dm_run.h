// The server entry: loads the initialization file to learn the mode, prints the start lines
// ("run_mode=<n>", "init_file_url=<url>", "server_mode=<name>" and, for a worker,
// "pipe_file_name=<name>") to standard output, then builds and runs the server of that mode.
//
// Returns the process exit code: 0 when the server returned normally; 1 after a standard
// exception escaped (logged at error level as "fail to run server: " + what()).
//
// Thread safety: called once, from the main thread.
#pragma once

#include <string>

namespace qel::dm::server {

int run(const std::string& init_file_url, const std::string& pipe_file_name);

}  // namespace qel::dm::server
