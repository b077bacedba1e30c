// Starts child processes from one long-lived thread of this process.
//
// A child that asks for a parent-death signal (platform::kill_with_parent) receives it when the
// thread that started it ends, not when the process ends. Children started from short-lived
// request threads would be killed as soon as their thread finished; started here, they live
// exactly as long as this process.
//
// Thread safety: start() may be called from any thread; the calls are served one at a time.
#pragma once

#include <string>
#include <vector>

#include "qel/dm/platform/dm_process.h"

namespace qel::dm::platform {

// As dm_process::start, run on the spawn thread (started on first use, ends with the process).
bool start_on_spawn_thread(dm_process& process, const std::string& program,
                           const std::vector<std::string>& args, const dm_process::options& opts,
                           int& error);

// Sends SIGKILL to process `pid` (a child whose dm_process is held by a thread that cannot be
// waited for); its owner reaps it.
void kill_process_now(pid_t pid);

}  // namespace qel::dm::platform
