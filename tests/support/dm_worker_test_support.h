// Helpers for tests that run real worker processes (dm_server in worker mode): a folder with a
// worker initialization file, a shared repository and the workers' log, and process checks.
//
// Thread safety: one test thread owns a dm_worker_folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {

using namespace std::chrono_literals;

class dm_worker_folder {
  public:
    // `sub_folder` (may be empty) is made inside the temporary folder and holds the files.
    explicit dm_worker_folder(const std::string& sub_folder = "");

    const std::string& root() const { return root_; }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    // The worker initialization file (server_mode "worker", log level "trace").
    const std::string& init_file() const { return init_file_; }
    // The workers' log text (all workers of this folder write to one file).
    std::string log_text() const;
    std::size_t count_in_log(const std::string& needle) const;
    bool wait_for_log(const std::string& needle, std::size_t count = 1,
                      std::chrono::milliseconds timeout = 30s) const;

  private:
    dm_test_temp_dir dir_;
    std::string root_;
    std::string init_file_;
    std::string log_url_;
};

// True once process `pid` has ended (gone, or a zombie waiting for its parent whose descriptors are
// all closed; for a child of this process, once waitpid would report it), within `timeout`.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout = 30s);

}  // namespace qel::dm::test
