// Process-wide logging: the trivial severity logger of Boost.Log.
//
// Write records with DM_LOG(level) << "name=" << value; levels are trace, debug, info, warning,
// error and fatal. Each record is one line. The level filter and the file sink are installed once
// at server construction (dm_log_setup.h); before that records go to the default output.
//
// Thread safety: records may be written from any thread; lines never interleave.
#pragma once

#include <boost/log/trivial.hpp>

#define DM_LOG(level) BOOST_LOG_TRIVIAL(level)
