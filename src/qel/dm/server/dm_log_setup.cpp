/*
 * Sets up Boost.Log's process-wide core: a console sink on the standard log stream, a severity
 * filter, and a file sink that takes the console's place. The set-up functions share the console
 * pointer, which tells whether the console sink is installed. set_log_level() belongs before
 * add_log_file(), because it registers the severity formatter that the file's layout string is
 * parsed with. An unknown level or a file that cannot be opened is raised as dm_exception.
 */
#include "qel/dm/server/dm_log_setup.h"

#include <array>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iostream>
#include <string_view>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log_file.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::server {

namespace logging = boost::log;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;
using logging::trivial::severity_level;

namespace {

// Names are matched exactly, so "Info" or an empty string finds no entry.
constexpr std::array<std::pair<std::string_view, severity_level>, 6> level_names = {{
    {"trace", severity_level::trace},
    {"debug", severity_level::debug},
    {"info", severity_level::info},
    {"warning", severity_level::warning},
    {"error", severity_level::error},
    {"fatal", severity_level::fatal},
}};

using console_sink = sinks::synchronous_sink<sinks::text_ostream_backend>;
// Also serves as a flag: while it is set, the common attributes have been added and a second
// console must not be.
boost::shared_ptr<console_sink> console;  // set up at start, removed when a file takes over

// The layout of the logging library's own default output, on the standard log stream.
void format_console_line(const logging::record_view& record, logging::formatting_ostream& out) {
    // Stays empty when the record has no time stamp, which then prints as "[]". A full stamp such
    // as "2024-03-05 07:08:09.000123" takes 26 characters and the terminator.
    char time_text[40] = "";
    if (auto time = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) {
        const auto date = time->date();
        const auto clock = time->time_of_day();
        std::snprintf(time_text, sizeof(time_text), "%04d-%02d-%02d %02d:%02d:%02d.%06d",
                      static_cast<int>(date.year()), static_cast<int>(date.month().as_number()),
                      static_cast<int>(date.day()), static_cast<int>(clock.hours()),
                      static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()),
                      static_cast<int>(clock.fractional_seconds()));
    }
    std::string level = "[";
    if (auto severity = logging::extract<severity_level>("Severity", record))
        level += logging::trivial::to_string(*severity);
    level += "]";
    // Pads to the width of "[warning]", 9 characters, so that messages line up: "[info]" gets
    // three spaces. The max keeps a longer text from being cut.
    level.resize(std::max<std::size_t>(level.size(), 9), ' ');
    out << "[" << time_text << "] [";
    if (auto thread = logging::extract<logging::attributes::current_thread_id::value_type>(
            "ThreadID", record))
        out << *thread;
    out << "] " << level << " " << record[logging::expressions::smessage];
}

// For the path /var/log/dm this gives /var/log/dm_%Y%m%d.log, which strftime turns into
// /var/log/dm_20240305.log on 5 March 2024.
std::string file_name_pattern(const std::string& file_url) {
    return util::url_to_path(file_url) + "_%Y%m%d.log";
}

}  // namespace

void install_console_log() {
    // A second sink on the same stream would write every record twice.
    if (console) return;
    logging::add_common_attributes();
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    // std::clog is a static object, so the shared pointer must not delete it when the sink goes
    // away.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    console = boost::make_shared<console_sink>(backend);
    console->set_formatter(&format_console_line);
    logging::core::get()->add_sink(console);
}

void set_log_level(const std::string& level_name) {
    // Points into the static table, so it stays valid after the loop.
    const std::pair<std::string_view, severity_level>* found = nullptr;
    for (const auto& entry : level_names) {
        if (entry.first == level_name) found = &entry;
    }
    if (found == nullptr) {
        throw util::dm_exception(util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
                                 "unknown loglevel: " + level_name);
    }
    try {
        logging::register_simple_formatter_factory<severity_level, char>("Severity");
        // install_console_log() has already added the attributes when the console is there.
        if (!console) logging::add_common_attributes();
        // The filter sits in the core, ahead of every sink, so it applies to console and file
        // alike: "warning" lets warning, error and fatal through.
        logging::core::get()->set_filter(logging::trivial::severity >= found->second);
        logging::core::get()->set_exception_handler(logging::make_exception_suppressor());
    } catch (const std::exception& e) {
        throw util::dm_exception(
            util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
            "level=" + std::to_string(static_cast<int>(found->second)) + ": " + e.what());
    }
}

std::string log_file_path_for_today(const std::string& file_url) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[512];
    const std::string pattern = file_name_pattern(file_url);
    std::size_t n = std::strftime(buffer, sizeof(buffer), pattern.c_str(), &local);
    // strftime returns 0 when the path and its terminator do not fit the buffer, whose content is
    // then unspecified; the pattern is returned with its date fields unexpanded.
    return n == 0 ? pattern : std::string(buffer, n);
}

// The console is given up only after the file sink is in place, so a failure before that leaves
// the console logging and the error can still be seen there.
void add_log_file(const std::string& file_url) {
    // The sink opens its file on the first record (making its folder first); doing the same here
    // once reports an unusable path at start-up instead of losing every later record.
    {
        const std::filesystem::path path(log_file_path_for_today(file_url));
        // A folder that cannot be made is not reported here: the open below fails then and raises
        // the error.
        std::error_code ignored;
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ignored);
        // Append mode creates a missing file but keeps the content of an existing one. The probe
        // closes at the end of this block, before the sink is made.
        std::ofstream probe(path, std::ios::app);
        if (!probe) {
            throw util::dm_exception(
                util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
                "logfile=" + file_url + ": cannot open " + log_file_path_for_today(file_url));
        }
    }
    try {
        using file_sink = sinks::synchronous_sink<util::dm_log_file_backend>;
        // The backend gets the path without the date suffix, unlike the probe above.
        auto sink = boost::make_shared<file_sink>(
            boost::make_shared<util::dm_log_file_backend>(util::url_to_path(file_url)));
        // %Severity% is resolved while the string is parsed, through the factory registered by
        // set_log_level().
        sink->set_formatter(logging::parse_formatter("[%TimeStamp%][%Severity%]: %Message%"));
        logging::core::get()->add_sink(sink);
        if (console) {
            logging::core::get()->remove_sink(console);
            console.reset();
        }
    } catch (const std::exception& e) {
        throw util::dm_exception(util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
                                 "logfile=" + file_url + ": " + e.what());
    }
}

}  // namespace qel::dm::server
