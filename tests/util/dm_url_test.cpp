/*
 * One table of URLs drives both forms of url_to_path, returned value and output argument, so both
 * must give the same path.
 */
#include "qel/dm/util/dm_url.h"

#include <gtest/gtest.h>

namespace qel::dm::util {
namespace {

TEST(DmUrl, UrlToPath) {
    struct url_case {
        const char* url;
        const char* path;
    };
    const url_case cases[] = {
        {"file:///srv/data/a.kcf", "/srv/data/a.kcf"},
        {"file:///", "/"},
        {"file:///C:/data/a.kcf", "/C:/data/a.kcf"},
        {"/srv/data/a.kcf", "/srv/data/a.kcf"},
        {"relative/a.kcf", "relative/a.kcf"},
        {"FILE:///srv/a.kcf", "FILE:///srv/a.kcf"},
        {"file://host/share/a.kcf", "file://host/share/a.kcf"},
        {"file://", "file://"},
        {"file:/", "file:/"},
        {"", ""},
        {" file:///srv", " file:///srv"},
        {"file:///srv/日本/a.kcf", "/srv/日本/a.kcf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_to_path(c.url), c.path) << c.url;
        // A leftover value would show up if the call left its output untouched, as it might for
        // the empty URL.
        std::string path = "stale";
        url_to_path(c.url, path);
        EXPECT_EQ(path, c.path) << c.url;
    }
}

}  // namespace
}  // namespace qel::dm::util
