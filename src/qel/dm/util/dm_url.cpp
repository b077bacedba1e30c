#include "qel/dm/util/dm_url.h"

#include <string_view>

namespace qel::dm::util {

void url_to_path(const std::string& url, std::string& path) {
    // "file:///" plus the path; dropping "file://" keeps the slash of the absolute path.
    constexpr std::string_view prefix = "file:///";
    constexpr size_t scheme_length = prefix.size() - 1;
    if (std::string_view(url).substr(0, prefix.size()) == prefix) {
        path.assign(url, scheme_length, std::string::npos);
    } else {
        path = url;
    }
}

std::string url_to_path(const std::string& url) {
    std::string path;
    url_to_path(url, path);
    return path;
}

}  // namespace qel::dm::util
