/*
 * Pins down how a request target becomes a file path, which content type that path gets, which
 * origins are accepted and which folder serves as the front end. The functions are called
 * directly, without a server or a socket, mostly over tables of input and expected result. Only
 * the front-end test touches the disk, inside a temporary folder of its own. The tests share no
 * state, so their order does not matter.
 */
#include "qel/dm/server/dm_http_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/dm_test_temp_dir.h"

namespace qel::dm::server {
namespace {

TEST(DmHttpFiles, RequestTargetsNameOnlyPathsInsideTheFolder) {
    struct target_case {
        std::string target;
        bool accepted;
        std::string path;
    };
    // The query is cut off before the path is judged, so the ".." in "/a%20b.js?x=/../..#../" does
    // no harm and the result is "/a b.js". Escapes are decoded before the checks: "/%2E%2e/b" is
    // refused like "/../b", and "%5C" like a plain backslash. Cut-off or non-hex escapes, control
    // characters, empty segments and targets not starting with "/" are refused as well.
    const std::vector<target_case> cases{
        {"/", true, "/index.html"},
        {"/a/b.js", true, "/a/b.js"},
        {"/a/", true, "/a/index.html"},
        {"/a%20b.js?x=/../..#../", true, "/a b.js"},
        {"/%E6%97%A5.js", true, "/\xE6\x97\xA5.js"},
        {"/..", false, ""},
        {"/a/../b", false, ""},
        {"/a/./b", false, ""},
        {"/%2E%2e/b", false, ""},
        {"/a%2F..%2Fb", false, ""},
        {"//b", false, ""},
        {"/a//b", false, ""},
        {"/a\\b", false, ""},
        {"/a%5Cb", false, ""},
        {"/a%00b", false, ""},
        {"/a%0Ab", false, ""},
        {"/a%", false, ""},
        {"/a%4", false, ""},
        {"/a%zz", false, ""},
        {"a.js", false, ""},
        {"", false, ""},
        {"http://h/a.js", false, ""},
    };
    for (const auto& c : cases) {
        // The preset value shows that a refusal empties the path instead of leaving the caller's
        // old text in it.
        std::string path = "unchanged";
        EXPECT_EQ(request_file_path(c.target, path), c.accepted) << c.target;
        EXPECT_EQ(path, c.path) << c.target;
    }
}

TEST(DmHttpFiles, OriginsCompareExactlyButForCase) {
    const std::vector<std::string> allowed = own_origins("10.0.0.5", 8080);
    // An empty origin is accepted, while the literal text "null" below is not.
    EXPECT_TRUE(origin_allowed("", allowed));
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", allowed));
    EXPECT_TRUE(origin_allowed("http://LocalHost:8080", allowed));
    EXPECT_TRUE(origin_allowed("http://[::1]:8080", allowed));
    EXPECT_TRUE(origin_allowed("http://10.0.0.5:8080", allowed));
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:8081", allowed));
    // The match covers the whole text: a trailing slash or a left-out port makes a different
    // origin.
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:8080/", allowed));
    EXPECT_FALSE(origin_allowed("http://127.0.0.1", allowed));
    EXPECT_FALSE(origin_allowed("null", allowed));
    // A wildcard bind address is no origin of its own.
    EXPECT_EQ(own_origins("0.0.0.0", 1).size(), 3u);
}

TEST(DmHttpFiles, ContentTypesByExtension) {
    EXPECT_EQ(content_type_of("/a.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_of("/a.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_of("/a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_of("/a.png"), "image/png");
    EXPECT_EQ(content_type_of("/a"), "application/octet-stream");
    // Only the last extension counts, so the inner ".html" has no effect.
    EXPECT_EQ(content_type_of("/a.html.exe"), "application/octet-stream");
}

TEST(DmHttpFiles, BundledFrontEndIsTheFirstFolderHoldingAnIndex) {
    test::dm_test_temp_dir dir;
    // The last entry makes index.html itself a directory, so a check for mere existence would
    // wrongly take that folder.
    for (const char* folder : {"first", "second", "no-index", "index-is-a-folder/index.html"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    dir.write("first/index.html", "first");
    dir.write("second/index.html", "second");
    dir.write("no-index/app.js", "app");
    dir.write("a-file", "not a folder");
    const std::string first = dir.file("first");
    const std::string second = dir.file("second");
    const std::string no_index = dir.file("no-index");
    const std::string index_is_a_folder = dir.file("index-is-a-folder");
    const std::string a_file = dir.file("a-file");
    const std::string missing = dir.file("missing");
    struct candidates_case {
        std::vector<std::string> candidates;
        std::string found;
    };
    // The order of the candidates decides, not their names. Unfit ones are passed over: in the
    // fifth case three are skipped before first is found. When none fits, or the list is empty,
    // the answer is "".
    const std::vector<candidates_case> cases{
        {{}, ""},
        {{first, second}, first},
        {{second, first}, second},
        {{missing, second}, second},
        {{no_index, index_is_a_folder, a_file, first}, first},
        {{"", missing, no_index, index_is_a_folder, a_file}, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(first_front_end_folder(cases[i].candidates), cases[i].found) << "case " << i;
    }
}

}  // namespace
}  // namespace qel::dm::server
