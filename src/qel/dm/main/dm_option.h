// dm_option: the command line of dm_server, parsed with Boost.Program_options.
//
// Options (caption "option"): -h/--help, -i/--init_file <url>, -p/--pipe_file_name <name>.
// parse() returns true when init_file (and pipe_file_name if given) are set and the server is to
// run. It returns false after writing the help (no arguments, or -h) to `out`, or after writing
// an error to `err`: the bracketed text of a dm_exception (DM_SYS_UNKNOWN_ERROR with the library's
// message for an option error, or "no init_file"), or the library's own text for other errors.
//
// Thread safety: one owner.
#pragma once

#include <iostream>
#include <string>

namespace qel::dm::main {

class dm_option {
  public:
    dm_option() = default;
    virtual ~dm_option() = default;

    bool parse(int argc, char** argv, std::ostream& out = std::cout, std::ostream& err = std::cerr);

    std::string init_file;
    std::string pipe_file_name;
};

}  // namespace qel::dm::main
