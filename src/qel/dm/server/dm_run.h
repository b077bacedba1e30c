// The server entry: loads the initialization file to learn the mode, prints the start lines
// ("run_mode=<n>", "init_file_url=<url>", "server_mode=<name>" and, for a worker,
// "pipe_file_name=<name>") to standard output, then builds and runs the server of that mode.
//
// Returns the process exit code: 0 when the server returned normally; 1 after a standard
// exception escaped (logged at error level as "fail to run server: " + what()). A failure that
// escapes a server which has already started its threads ends the process with exit code 1 at
// once instead of returning, since unwinding the process-wide state under running threads is
// unsafe. A standalone server ends the process itself (terminate_signal_handler, exit code 0).
//
// Thread safety: called once, from the main thread.
#pragma once

#include <string>

namespace qel::dm::server {

int run(const std::string& init_file_url, const std::string& pipe_file_name);

}  // namespace qel::dm::server
