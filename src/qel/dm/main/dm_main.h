// Process entry of dm_server: banner, locale, command line, run. Returns the process exit code.
#pragma once

namespace qel::dm::main {

int dm_main(int argc, char** argv);

}  // namespace qel::dm::main
