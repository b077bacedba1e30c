// Request texts as clients may send them: the dispatcher's scan for "request_type" must never read
// outside the text, and wherever it follows a text that the parser accepts, it must find the type
// the parser finds (otherwise a request would be given the wrong cost class).
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/server/dm_request_type_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string scanned;
    if (!qel::dm::server::scan_request_type(text, scanned)) return 0;
    qel::dm::server::dm_request_outcome envelope;
    qel::dm::rpcf::dm_rpc_parameter param("");
    try {
        envelope.read_envelope(text, param);
    } catch (const std::exception&) {
        return 0;  // refused by the processor, whatever its type
    }
    if (envelope.request_type != scanned) std::abort();
    return 0;
}
