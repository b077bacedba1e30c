// dm_worker_server: a worker process of a master. It has no socket of its own: it connects to the
// pipe named on its command line and processes the requests its master sends, one at a time, in
// the order they are written, with the same request processor as a standalone server.
//
// Constructor (URL, pipe name): asks for SIGKILL when its parent (the master) ends, then the base
// construction (dm_server.h); logs "server=worker_server" and "pipe_file_name=<name>" at info
// level.
// started(): the shared start-up sequence (logging "server_id: <id>" and "parallel_max_num=<n>"),
//   connects the pipe ("request_max_size" bounds each string it reads: the requests; its
//   answers are bounded by the master, see dm_worker_proxy.h), checks that the process at its
//   other end is this process's parent - a master that died before the parent-death request took
//   effect is caught here - and logs "dm_worker_server::started". Then it loops: "waiting messege
//   from master" at trace level, the client id and the message, and:
//     "abort"  ends the process at once with exit code -1, without terminated();
//     "exit"   leaves the loop, started() returns;
//     other    dm_request_processor::process, and its seven outputs are written back.
//   The master closing the pipe between requests ends the loop as "exit" does ("master closed the
//   pipe" at info level); a broken string raises DM_SYS_FAILED_READING_PIPE (exit code 1 by run).
//   A connect failure raises DM_SYS_FAILED_CREATING_PIPE; a master that is not the parent raises
//   the same with "master process_id=<pid> parent process_id=<pid>".
// terminated(): clears the dispatch table and the server id, terminates the
//   persistent store, logs "dm_worker_server::terminated".
//
// Thread safety: see dm_server.h.
#pragma once

#include <string>

#include "qel/dm/server/dm_server.h"
#include "qel/dm/util/dm_pipe.h"

namespace qel::dm::server {

class dm_worker_server : public dm_server {
  public:
    dm_worker_server(const std::string& init_file_url, const std::string& pipe_file_name);
    ~dm_worker_server() override;

    void started() override;
    void terminated() override;

  private:
    std::string pipe_file_name_;
    util::dm_pipe pipe_;  // used by the main thread only; closed when the server is destroyed
};

}  // namespace qel::dm::server
