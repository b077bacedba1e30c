/*
 * Picks the server class by the mode in the initialization file, runs it on the calling thread and
 * turns the way it ends into an exit code. Each branch constructs the server, sets threads_started
 * and calls started(), in that order. The flag decides whether a later exception leads to a return
 * or to the end of the process.
 */
#include "qel/dm/server/dm_run.h"

#include <exception>
#include <iostream>
#include <memory>

#include "qel/dm/platform/dm_process.h"
#include "qel/dm/server/dm_log_setup.h"
#include "qel/dm/server/dm_master_server.h"
#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/server/dm_standalone_server.h"
#include "qel/dm/server/dm_worker_server.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::server {

int run(const std::string& init_file_url, const std::string& pipe_file_name) {
    // Once a server has started its threads, the process must not unwind its static state
    // under them: a failure then ends the process directly.
    bool threads_started = false;
    // Installed before the file is loaded, because a load failure is logged by the handler below
    // and the server's own log set-up comes later.
    install_console_log();
    try {
        // Serves only to learn the mode: the server is given the url and loads the file again into
        // its own parameters.
        dm_server_parameter parameter;
        parameter.load(init_file_url);
        const int32_t mode = parameter.get_server_mode();
        std::cout << "run_mode=" << mode << std::endl;
        std::cout << "init_file_url=" << init_file_url << std::endl;
        switch (mode) {
            case server_mode_standalone: {
                std::cout << "server_mode=standalone" << std::endl;
                auto server = std::make_unique<dm_standalone_server>(init_file_url);
                threads_started = true;
                server->started();
                return 0;
            }
            case server_mode_master: {
                std::cout << "server_mode=master" << std::endl;
                auto server = std::make_unique<dm_master_server>(init_file_url);
                threads_started = true;
                server->started();
                return 0;
            }
            // get_server_mode() raises for a name it does not know, so only the worker mode
            // arrives here.
            default: {
                std::cout << "server_mode=worker" << std::endl;
                std::cout << "pipe_file_name=" << pipe_file_name << std::endl;
                auto server = std::make_unique<dm_worker_server>(init_file_url, pipe_file_name);
                threads_started = true;
                server->started();
                return 0;
            }
        }
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to run server: " << e.what();
        // The server object is already destroyed here, since it was local to its branch; what is
        // avoided is returning to the caller.
        if (threads_started) platform::exit_process(1);
        return 1;
    }
}

}  // namespace qel::dm::server
