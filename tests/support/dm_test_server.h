// A real dm_server process for end-to-end tests and the wire helpers to talk to it.
//
// dm_test_server writes an initialization file into a fresh temporary folder (standalone mode, a
// free loopback port, bind address 127.0.0.1, repository folders and the log file "dm_server"
// inside the folder, log level "debug"), lets the test edit that document, starts
// DM_SERVER_BINARY on it and waits until the port accepts connections. The process is killed (if
// still running) and the folder removed when the object dies. Standard output and error of the
// server are kept in the folder.
//
// Thread safety: one test thread owns a dm_test_server.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dm_client/dm_wire_client.h"
#include "qel/dm/platform/dm_process.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

class dm_test_server {
  public:
    // `edit` may change the initialization document before it is written.
    explicit dm_test_server(const std::function<void(Json::Value&)>& edit = {});
    ~dm_test_server();
    dm_test_server(const dm_test_server&) = delete;
    dm_test_server& operator=(const dm_test_server&) = delete;

    // Starts the server and waits until it accepts a connection (true), or until it ends or the
    // time-out passes (false). A server that ends because another process took the port picked
    // for it, or its HTTP port, starts again on another one.
    bool start(std::chrono::milliseconds timeout = 60s);
    // Starts the server without waiting for its port (for servers expected to fail).
    bool spawn();
    // After spawn(): waits as start() does.
    bool wait_listening(std::chrono::milliseconds timeout = 60s);

    std::uint16_t port() const { return port_; }
    // The "http_port" of the initialization document (0 without one).
    std::uint16_t http_port() const;
    const std::string& init_file() const { return init_file_; }
    const dm_test_temp_dir& folder() const { return dir_; }
    platform::dm_process& process() { return process_; }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s);

    std::string stdout_text() const;
    std::string stderr_text() const;
    std::string log_file_path() const;
    // The log's text over the day's file and those it rotated into.
    std::string log_text() const;
    // Waits until the log holds `needle` at least `count` times.
    bool wait_for_log(const std::string& needle, std::size_t count = 1,
                      std::chrono::milliseconds timeout = 30s) const;
    std::size_t count_in_log(const std::string& needle) const;
    std::vector<std::string> log_file_paths() const;

    // A new client connected to this server (connected() false on failure).
    std::unique_ptr<client::dm_wire_client> connect() const;

  private:
    dm_test_temp_dir dir_;
    std::uint16_t port_ = 0;
    bool port_picked_ = false;  // port_ was picked here, not set by the test's edit
    Json::Value ini_;
    std::string init_file_;
    std::string log_url_;
    platform::dm_process process_;
};

// Turns the initialization document of a dm_test_server into a master of `workers` worker
// processes running `program` (empty: DM_SERVER_BINARY): the workers' own initialization file,
// "worker.ini.json" beside the repository, is the same document in worker mode (no port; log
// "worker" at `worker_log_level`); the pipes are "pipe_<i>" there.
void make_master(Json::Value& ini, int workers, const std::string& program = "",
                 const std::string& worker_log_level = "trace");
// The folder that holds a dm_test_server's files, read from its initialization document.
std::string folder_of(const Json::Value& ini);

// What SQLite's "pragma integrity_check" says of a database file ("ok" when sound; opened
// without creating it, so a missing file is an error text too).
std::string sqlite_integrity_check(const std::string& database);

// A request envelope as compact JSON; `param_json` is the "request_param" object's text.
std::string make_request(const std::string& request_type, const std::string& request_id,
                         const std::string& session_id, const std::string& param_json = "{}");

// Sends a request after telling the client to expect its "request_id", so that replies split
// at the right place whatever the id's length.
bool send(client::dm_wire_client& client, const std::string& request_json);

// The next reply, if one arrives within the time-out.
std::optional<client::dm_reply> next_reply(client::dm_wire_client& client,
                                           std::chrono::milliseconds timeout = 30s);

// True when the server closes the connection within the time-out (replies before that are
// skipped).
bool wait_closed(client::dm_wire_client& client, std::chrono::milliseconds timeout = 30s);

// True when no reply arrives within `quiet` (and the connection stays open).
bool no_reply_within(client::dm_wire_client& client, std::chrono::milliseconds quiet);

// Parses a reply's JSON (a failed parse yields null).
Json::Value parse_json(const std::string& text);

}  // namespace qel::dm::test
