/*
 * Collects Boost.Log records in memory while the object lives, so that tests can search them. The
 * constructor registers a sink with the process-wide logging core, which writes records as
 * "severity|message" lines to a string stream; has() searches the copy that text() takes of it.
 */
#include "dm_log_capture.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <mutex>
#include <sstream>

namespace qel::dm::test {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

struct dm_log_capture::state {
    boost::shared_ptr<std::ostringstream> stream = boost::make_shared<std::ostringstream>();
    boost::shared_ptr<sinks::synchronous_sink<sinks::text_ostream_backend>> sink;
};

dm_log_capture::dm_log_capture() : state_(std::make_unique<state>()) {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(state_->stream);
    backend->auto_flush(true);
    state_->sink =
        boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    state_->sink->set_formatter(logging::expressions::stream << logging::trivial::severity << "|"
                                                             << logging::expressions::smessage);
    logging::core::get()->add_sink(state_->sink);
}

dm_log_capture::~dm_log_capture() {
    // The core shares ownership of the sink, so without this call it would go on collecting after
    // the object is gone.
    logging::core::get()->remove_sink(state_->sink);
    state_->sink->flush();
}

std::string dm_log_capture::text() const {
    state_->sink->flush();
    // Holding the backend's lock keeps other threads from writing to the stream during the copy.
    auto locked = state_->sink->locked_backend();
    return state_->stream->str();
}

bool dm_log_capture::has(const std::string& severity, const std::string& message) const {
    const std::string all = text();
    const std::string line = severity + "|" + message + "\n";
    size_t pos = 0;
    while ((pos = all.find(line, pos)) != std::string::npos) {
        // Only whole lines count: "info|a" is not found in "info|ab" or inside "error|info|a".
        if (pos == 0 || all[pos - 1] == '\n') return true;
        ++pos;
    }
    return false;
}

}  // namespace qel::dm::test
