// Set-up of the process-wide log (Boost.Log's trivial severity logger), done once at server
// construction.
//
// set_log_level(name): the lowest severity written, one of "trace", "debug", "info", "warning",
//   "error", "fatal" (exactly); anything else raises
//   DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING "unknown loglevel: <name>". Also registers the
//   severity formatter and the common attributes (time stamp, line id, process id, thread id).
// add_log_file(file_url): adds the file sink. File name: url_to_path(file_url) + "_%Y%m%d.log"
//   (the date of the record); lines "[%TimeStamp%][%Severity%]: %Message%"; one open file per
//   day, continued in "..._YYYYMMDD_1.log", "_2", ... once it reaches 10 MiB (dm_log_file.h);
//   appends to an existing file; flushed after every record; a missing folder is made. A file that
//   cannot be opened raises DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING "logfile=<file_url>:
//   <reason>".
// Without a file, records go to the default output: the standard log stream (standard error),
// one line per record "[<time>] [<thread id>] [<severity>] <message>", installed by
// install_console_log() as soon as the process starts and removed when a file is added.
// Once set up, a failing sink no longer throws into the code that logs: the record is dropped.
//
// Paths are UTF-8 and reach the operating system unchanged.
//
// Thread safety: call from one thread during start-up, before other threads log.
#pragma once

#include <string>

namespace qel::dm::server {

void install_console_log();
void set_log_level(const std::string& level_name);
void add_log_file(const std::string& file_url);

// The path of the file the sink writes today, for messages and tests.
std::string log_file_path_for_today(const std::string& file_url);

}  // namespace qel::dm::server
