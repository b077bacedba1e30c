// dm_standalone_server: the server that accepts clients and processes their requests itself.
//
// Constructor: the base construction (dm_server.h), then "server=standalone" at info level.
// started(): the shared start-up sequence (logging "server_id: <id>"), then the listener of
//   dm_request_handler, which does not return (it raises when the listener fails).
// terminated(): stops the listener, clears the dispatch table and the server id, terminates the
//   persistent store, logs "dm_standalone_server::terminated". Runs once, from the destructor or
//   from terminate_signal_handler.
//
// Thread safety: see dm_server.h.
#pragma once

#include <string>

#include "qel/dm/server/dm_server.h"

namespace qel::dm::server {

class dm_standalone_server : public dm_server {
  public:
    explicit dm_standalone_server(const std::string& init_file_url);
    ~dm_standalone_server() override;

    void started() override;
    void terminated() override;
};

}  // namespace qel::dm::server
