// Pipe strings as a peer may send them: any bytes, delivered in uneven pieces, read string after
// string as a worker or its master does, with a small size limit. Every broken string must end in
// an exception, never in a crash, a read outside the input or an allocation beyond the limit.
#include <algorithm>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "qel/dm/util/dm_pipe_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::log::core::get()->set_logging_enabled(false);
    constexpr std::uint64_t max_size = 4096;
    size_t at = 0;
    const qel::dm::util::dm_pipe_source source = [&](char* buffer, std::size_t wanted) {
        const size_t n = std::min({wanted, size - at, static_cast<size_t>(1 + at % 5)});
        std::copy(data + at, data + at + n, buffer);
        at += n;
        return n;
    };
    std::string text;
    try {
        while (qel::dm::util::read_pipe_string(source, max_size, text)) {
            if (text.size() > max_size || text.find('\0') != std::string::npos) std::abort();
        }
    } catch (const std::exception&) {
        // A broken or oversized string: the connection would be given up.
    }
    return 0;
}
