/*
 * Exercises reading, existence and size queries against real files in a temporary directory. Reads
 * are checked for byte order mark handling, file URLs and large content, and failures are compared
 * by the exact exception text, which includes the path. The last test builds a sparse file to
 * check sizes beyond 32 bits.
 */
#include "qel/dm/util/dm_file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qel/dm/util/dm_exception.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::util {
namespace {

// Turns a dm_exception into its text so that a failure can be compared in one line. Other
// exception types pass through and fail the test.
std::string failure(const std::function<void()>& op) {
    try {
        op();
    } catch (const dm_exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(DmFileUtil, ReadWholeFile) {
    test::dm_test_temp_dir dir;
    struct read_case {
        const char* content;
        const char* expected;
    };
    // Only a complete three-byte mark at the very start is removed: two of its bytes alone, or a
    // full mark after the x, stay in the text.
    const read_case cases[] = {
        {"plain", "plain"},
        {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {"", ""},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.write("f" + std::to_string(n++), c.content);
        // The old content shows that a read replaces the string instead of appending, even when
        // the file is empty.
        std::string text = "stale";
        read_whole_file(path, text);
        EXPECT_EQ(text, c.expected);
        read_whole_file("file://" + path, text);  // path is absolute: file:///tmp/...
        EXPECT_EQ(text, c.expected);
    }
    // Larger than one read.
    const std::string big(300000, 'z');
    std::string text;
    read_whole_file(dir.write("big", big), text);
    EXPECT_EQ(text, big);
}

TEST(DmFileUtil, ReadWholeFileFailures) {
    test::dm_test_temp_dir dir;
    const std::string missing = "file://" + dir.file("missing.json");
    std::string text;
    EXPECT_EQ(failure([&] { read_whole_file(missing, text); }),
              "[[\"DM_SYS_FAILED_READING_FILE\",\"url=" + missing + "\"]]");
    EXPECT_EQ(failure([&] { read_whole_file(dir.path().string(), text); }),
              "[[\"DM_SYS_FAILED_READING_FILE\",\"url=" + dir.path().string() + "\"]]");
}

TEST(DmFileUtil, FileExists) {
    test::dm_test_temp_dir dir;
    EXPECT_TRUE(file_exists(dir.write("a", "x")));
    EXPECT_TRUE(file_exists(dir.write("日本語.kcf", "")));
    EXPECT_FALSE(file_exists(dir.file("missing")));
    EXPECT_FALSE(file_exists(dir.path().string()));
    EXPECT_FALSE(file_exists(""));
}

TEST(DmFileUtil, FileSize) {
    test::dm_test_temp_dir dir;
    EXPECT_EQ(get_file_size(dir.write("empty", "")), 0u);
    EXPECT_EQ(get_file_size(dir.write("five", "12345")), 5u);
    const std::string missing = dir.file("missing");
    // Size failures use a different code from read failures, and label the path filename= instead
    // of url=.
    EXPECT_EQ(failure([&] { get_file_size(missing); }),
              "[[\"DM_SYS_FAILED_CREATING_FILE\",\"filename=" + missing + "\"]]");
    EXPECT_EQ(failure([&] { get_file_size(dir.path().string()); }),
              "[[\"DM_SYS_FAILED_CREATING_FILE\",\"filename=" + dir.path().string() + "\"]]");
}

// A 32-bit size would read a 4 GiB + 5 file as 5 bytes.
TEST(DmFileUtil, FileSizeIsSixtyFourBit) {
    test::dm_test_temp_dir dir;
    const std::string path = dir.file("sparse");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because shifting a 32-bit int by 32 is undefined. The sum is
    // 4294967301, whose low 32 bits are 5.
    const off_t size = (off_t(1) << 32) + 5;
    // ftruncate extends the file without writing data. The result is stored first so that the
    // descriptor is closed before a possible skip leaves the test.
    const bool grown = ::ftruncate(fd, size) == 0;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "file system refuses a sparse 4 GiB file";
    EXPECT_EQ(get_file_size(path), uint64_t(size));
}

}  // namespace
}  // namespace qel::dm::util
