/*
 * Turns request targets into checked paths, file names into content types, and Origin values into
 * a yes or no, and finds the folder of front end files. The path and origin rules work on text
 * alone; only the folder search, which runs from bundled_front_end_folder() through the candidate
 * list to first_front_end_folder(), looks at the file system. A path accepted here is checked by
 * its text only, so symbolic links remain the caller's task.
 */
#include "qel/dm/server/dm_http_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "qel/dm/platform/dm_program_file.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::server {

namespace {

// -1 lies outside 0 to 15, so a caller can tell a bad digit by its sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inner cast matters where char is signed: std::tolower is undefined for negative values other
// than EOF, and bytes above 0x7f would be negative.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: for a shorter text the subtraction would wrap round and
    // compare() would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool request_file_path(std::string_view target, std::string& path) {
    path.clear();
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
    const std::size_t end = target.find_first_of("?#");
    if (end != std::string_view::npos) target = target.substr(0, end);
    if (target.empty() || target.front() != '/') return false;
    std::string decoded;
    decoded.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // Both digits must be present: "/%4" has size 3 and is refused at i = 1, while "/%41"
            // passes and gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= target.size()) return false;
            const int high = hex_value(target[i + 1]);
            const int low = hex_value(target[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            // Skips the two digits. Decoded text is not scanned again, so "%252e" becomes the
            // literal "%2e" and not a dot.
            i += 2;
        }
        // Tests the decoded character, so "%00" and "%5C" are refused like the raw ones. A NUL
        // would cut the path short in C calls such as realpath(). Bytes from 0x80 up pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
        decoded.push_back(c);
    }
    // back() is valid because the target began with '/'. "/a/" becomes "/a/index.html"; "//"
    // becomes "//index.html" and fails below on its empty segment.
    if (decoded.back() == '/') decoded += "index.html";
    // Every segment between the slashes must be a plain name.
    std::size_t start = 1;
    // Runs after decoding, so an escaped slash separates segments too. "/a/../b" gives "a" at
    // start 1, then ".." at start 3 and is refused. The last segment sets start to size + 1, which
    // ends the loop.
    while (start <= decoded.size()) {
        std::size_t slash = decoded.find('/', start);
        if (slash == std::string::npos) slash = decoded.size();
        const std::string_view segment(decoded.data() + start, slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = slash + 1;
    }
    path = std::move(decoded);
    return true;
}

std::string_view content_type_of(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [extension, type] : types) {
        // The match is case-sensitive: "A.PNG" falls through to the default type. The returned
        // view points at a string literal, so it stays valid after the call.
        if (ends_with(path, extension)) return type;
    }
    return "application/octet-stream";
}

std::vector<std::string> own_origins(const std::string& bind_address, std::uint16_t http_port) {
    const std::string port = ":" + std::to_string(http_port);
    std::vector<std::string> origins{"http://127.0.0.1" + port, "http://localhost" + port,
                                     "http://[::1]" + port};
    if (!bind_address.empty() && bind_address != "0.0.0.0" && bind_address != "127.0.0.1" &&
        bind_address != "localhost") {
        origins.push_back("http://" + bind_address + port);
    }
    return origins;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
    if (origin.empty()) return true;
    // The scheme and host are case-insensitive; a path or anything after the host is not an
    // origin at all and matches nothing.
    return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& candidate) {
        return candidate.size() == origin.size() &&
               std::equal(candidate.begin(), candidate.end(), origin.begin(),
                          [](char a, char b) { return lower(a) == lower(b); });
    });
}

std::vector<std::string> bundled_front_end_candidates() {
    std::vector<std::string> candidates;
    const std::string program = platform::program_file_path();
    // Without this test an unknown program path would yield the relative folder "web", looked up
    // in the working directory.
    if (!program.empty()) {
        candidates.push_back((std::filesystem::path(program).parent_path() / "web").string());
    }
#ifdef DM_FRONT_END_SOURCE_DIR
    candidates.emplace_back(DM_FRONT_END_SOURCE_DIR);
#endif
    return candidates;
}

std::string first_front_end_folder(const std::vector<std::string>& candidates) {
    for (const std::string& folder : candidates) {
        std::error_code ec;
        // The error_code overloads turn a missing or unreadable folder into false, so the search
        // goes on to the next candidate instead of throwing.
        if (std::filesystem::is_directory(folder, ec) &&
            std::filesystem::is_regular_file(std::filesystem::path(folder) / "index.html", ec)) {
            return folder;
        }
    }
    return "";
}

std::string bundled_front_end_folder() {
    const std::vector<std::string> candidates = bundled_front_end_candidates();
    std::string folder = first_front_end_folder(candidates);
    if (folder.empty()) {
        std::string looked;
        for (const std::string& candidate : candidates) {
            looked += (looked.empty() ? "" : ", ") + util::log_text(candidate);
        }
        DM_LOG(warning) << "no front end folder found (looked in: " << looked
                        << "): the HTTP port serves no files";
    }
    return folder;
}

}  // namespace qel::dm::server
