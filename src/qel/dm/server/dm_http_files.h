// The rules of the HTTP port that need no socket: which file a request target names, its content
// type, and which origins may open a WebSocket.
//
// request_file_path(target, path): the path below the front end's folder that a request target
// names. The query and fragment are dropped and %XX escapes decoded; "/" and a path ending in "/"
// name the folder's index.html. Refused (false): a target not starting with "/", a bad escape, a
// NUL, backslash or other control character, an empty, "." or ".." segment (so no path can leave
// the folder, however it is escaped). The result starts with "/".
//
// Origins: a WebSocket may be opened by a page of the server's own origin (own_origins: the
// loopback names and the bound address with the HTTP port) or of a configured one; a request
// without an Origin header is not from a browser page and is allowed. Origins compare exactly,
// except that the scheme and host compare without regard to case (a browser sends them in lower
// case).
//
// The front end that comes with the server is served when "http_root_url" is absent: the first
// of bundled_front_end_candidates() that is a folder holding an index.html.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::dm::server {

bool request_file_path(std::string_view target, std::string& path);

// "text/html; charset=utf-8" and so on by the file name's extension; "application/octet-stream"
// for others.
std::string_view content_type_of(std::string_view path);

std::vector<std::string> own_origins(const std::string& bind_address, std::uint16_t http_port);

// `origin` is the Origin header's value ("" when absent).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// Where the bundled front end is looked for, in order: the folder "web" beside the program file
// (where an installation puts it), then the "web" folder of the source tree the program was built
// from (a build folder's program).
std::vector<std::string> bundled_front_end_candidates();

// The first of `candidates` that is a folder holding a regular file index.html; "" when none is.
std::string first_front_end_folder(const std::vector<std::string>& candidates);

// first_front_end_folder(bundled_front_end_candidates()); when none is found, a warning names the
// places looked at.
std::string bundled_front_end_folder();

}  // namespace qel::dm::server
