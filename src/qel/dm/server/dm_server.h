// dm_server: the server of one mode (standalone here; master and worker build on the same base).
//
// Construction (every mode): loads the initialization file into the server's own parameters, sets
// up logging ("log"."level", default "info"; "log"."file_url" when present), logs
// "init_file_url=<url>" and "log level=<level>", and starts the termination-signal thread:
// SIGINT and SIGTERM are blocked in every thread and taken by that thread, which calls
// terminate_signal_handler. Any failure raises (DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING for
// the log and signal set-up). The constructor must run on the main thread before any other
// thread is started.
//
// start_up() is the start-up sequence the modes share: server id, engine parallelism, repository
// paths, the persistent store, the process-wide state and the dispatch table.
//
// terminate_signal_handler(n): logs "dm_server::terminate_signal_handler(<n>)", runs the current
// server's terminated() and ends the process with exit code 0; it never returns. Reached from the
// signal thread (n = signal number) and from a "shutdown_server" request (n = 0). Only the first
// caller proceeds; later ones wait for the process to end.
//
// Subclasses call terminated() from their destructor through finish(), which first takes the
// server away from terminate_signal_handler.
//
// Thread safety: one server per process, built and destroyed by the main thread.
#pragma once

#include <string>

#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::server {

class dm_server {
  public:
    explicit dm_server(const std::string& init_file_url);
    virtual ~dm_server();
    dm_server(const dm_server&) = delete;
    dm_server& operator=(const dm_server&) = delete;

    virtual void started() = 0;
    virtual void terminated() = 0;

    [[noreturn]] static void terminate_signal_handler(int signal_number);

  protected:
    // The shared start-up sequence; logs "server_id: <id>" when `log_server_id`.
    void start_up(bool log_server_id);
    // For the modes that own the store (standalone, master), after start_up and before any
    // client or worker can reach it: deletes the proxies of the clients of an earlier run
    // (dm_persistent_data_manager::delete_earlier_run_proxies) and the temporary files of the
    // tables its writers were writing when it ended (remove_temporary_table_files).
    void delete_earlier_run_leftovers();

    // For subclass destructors: detaches the server from terminate_signal_handler, then runs
    // terminated() unless that already ran.
    void finish();

    dm_server_parameter& parameters() { return parameters_; }

  private:
    // terminate_signal_handler takes lifecycle_lock_ and never gives it back: the process ends
    // while it is held.
    static util::dm_mutex lifecycle_lock_;
    static dm_server* current_ GUARDED_BY(lifecycle_lock_);  // the server signals terminate

    dm_server_parameter parameters_;
    bool terminated_ GUARDED_BY(lifecycle_lock_) = false;
};

}  // namespace qel::dm::server
