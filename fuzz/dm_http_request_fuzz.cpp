// Requests as a browser or anyone else may send them to the HTTP port: any bytes, parsed as the
// connection does (bounded header), then the file path a target names and the Origin
// check. The path must never leave the folder: no accepted path has a "." or ".." segment, a
// backslash or a control character.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/dm/server/dm_http_files.h"

namespace {

namespace http = boost::beast::http;

void check_path(std::string_view target) {
    std::string path;
    if (!qel::dm::server::request_file_path(target, path)) return;
    if (path.empty() || path.front() != '/') std::abort();
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') std::abort();
    }
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
        path.find("//") != std::string::npos || path.ends_with("/..") || path.ends_with("/.")) {
        std::abort();
    }
    (void)qel::dm::server::content_type_of(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_path(text);

    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!parser.is_header_done()) return 0;
    const auto& request = parser.get();
    check_path(std::string_view(request.target().data(), request.target().size()));
    const auto origin = request[http::field::origin];
    (void)qel::dm::server::origin_allowed(std::string_view(origin.data(), origin.size()),
                                          qel::dm::server::own_origins("127.0.0.1", 8080));
    return 0;
}
