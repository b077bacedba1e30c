/*
 * Parses the arguments into a local map and copies them to the public fields only once init_file
 * is known to be present. Failures are thrown and caught inside the same function, so a standard
 * exception becomes one line on the error stream and a false result.
 */
#include "qel/dm/main/dm_option.h"

#include <boost/program_options.hpp>
#include <exception>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::main {

namespace po = boost::program_options;

bool dm_option::parse(int argc, char** argv, std::ostream& out, std::ostream& err) {
    try {
        po::options_description description("option");
        description.add_options()("help,h", "show help")("init_file,i", po::value<std::string>(),
                                                         "initialization json file url [required]")(
            "pipe_file_name,p", po::value<std::string>(),
            "pipe file path name [required for worker]");

        po::variables_map values;
        try {
            // No positional arguments are declared, so a stray one is refused by the library
            // instead of being dropped silently.
            const po::positional_options_description no_positional;
            po::store(po::command_line_parser(argc, argv)
                          .options(description)
                          .positional(no_positional)
                          .run(),
                      values);
            po::notify(values);
        } catch (const po::error_with_option_name& e) {
            // Only errors tied to an option are converted here; the one for a stray positional
            // argument is not of this type and goes straight to the outer handler.
            throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, e.what());
        }

        // Tested after parsing and before init_file: "-h -i x" prints the help and does not run,
        // while an unknown option next to -h is still reported as an error.
        if (argc <= 1 || values.count("help") != 0) {
            out << description << std::endl;
            return false;
        }
        if (values.count("init_file") != 0) {
            init_file = values["init_file"].as<std::string>();
            // Without -p the field keeps the value it had, which is empty for a new object.
            if (values.count("pipe_file_name") != 0) {
                pipe_file_name = values["pipe_file_name"].as<std::string>();
            }
            return true;
        }
        throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "no init_file");
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return false;
    }
}

}  // namespace qel::dm::main
