// The rule that turns a file URL into a path. On this platform a file URL names an absolute path:
// a text beginning with exactly "file:///" (case-sensitive) loses its "file://" and keeps the
// slash that begins the path (file:///srv/data/a.kcf -> /srv/data/a.kcf). Any other text,
// including "FILE:///..." and "file://host/...", is returned unchanged as a path.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace qel::dm::util {

void url_to_path(const std::string& url, std::string& path);
std::string url_to_path(const std::string& url);

}  // namespace qel::dm::util
