/*
 * Runs a server that handles its own clients: started() prepares everything and then blocks in the
 * listener, and terminated() stops the listener first and the store last.
 */
#include "qel/dm/server/dm_standalone_server.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_handler.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::server {

dm_standalone_server::dm_standalone_server(const std::string& init_file_url)
    : dm_server(init_file_url) {
    DM_LOG(info) << "server=standalone";
}

dm_standalone_server::~dm_standalone_server() {
    // Called here because in the base destructor virtual dispatch would no longer reach this
    // class's terminated().
    finish();
}

void dm_standalone_server::started() {
    start_up(true);
    // An out-of-range limit raises here, before leftovers are deleted or the listener starts.
    parameters().check_limits();
    delete_earlier_run_leftovers();
    dm_request_handler::start(parameters());
}

void dm_standalone_server::terminated() {
    dm_request_handler::terminate();
    rpcf::dm_rpc_function_table::clear();
    util::dm_server_state::clear_server_id();
    persistent::dm_persistent_data_manager::terminate();
    DM_LOG(info) << "dm_standalone_server::terminated";
}

}  // namespace qel::dm::server
