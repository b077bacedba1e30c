#include "qel/dm/server/dm_run.h"

#include <exception>
#include <iostream>

#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::server {

int run(const std::string& init_file_url, const std::string& pipe_file_name) {
    try {
        dm_server_parameter parameter;
        parameter.load(init_file_url);
        const int32_t mode = parameter.get_server_mode();
        std::cout << "run_mode=" << mode << std::endl;
        std::cout << "init_file_url=" << init_file_url << std::endl;
        switch (mode) {
            case server_mode_standalone:
                std::cout << "server_mode=standalone" << std::endl;
                break;
            case server_mode_master:
                std::cout << "server_mode=master" << std::endl;
                break;
            default:
                std::cout << "server_mode=worker" << std::endl;
                std::cout << "pipe_file_name=" << pipe_file_name << std::endl;
                break;
        }
        // The servers of the three modes are built and started here once they exist.
        return 0;
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to run server: " << e.what();
        return 1;
    }
}

}  // namespace qel::dm::server
