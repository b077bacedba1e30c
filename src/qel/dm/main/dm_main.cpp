/*
 * Turns the outcome of start-up into an exit code: the result of server::run after a successful
 * parse, and -1 when parse() returns false, which includes a plain help request, or when a
 * standard exception arrives here.
 */
#include "qel/dm/main/dm_main.h"

#include <exception>
#include <iostream>

#include "qel/dm/main/dm_locale.h"
#include "qel/dm/main/dm_option.h"
#include "qel/dm/server/dm_run.h"

namespace qel::dm::main {

namespace {

constexpr const char* build_version = "20170419.1";

}  // namespace

int dm_main(int argc, char** argv) {
    try {
        std::cout << "qel data manager (version " << build_version << "_64bit)" << std::endl;
        set_process_locale();
        dm_option option;
        if (!option.parse(argc, argv)) return -1;
        return server::run(option.init_file, option.pipe_file_name);
    } catch (const std::exception& e) {
        std::cerr << "fail to start: " << e.what() << std::endl;
        return -1;
    }
}

}  // namespace qel::dm::main
