/*
 * Checks how the output stream encodes values, gathers them in a buffer and reports failures,
 * mostly against an in-memory file whose calls can be made to fail. The stream receives an opener
 * function; the fake one either reports an error or hands over a file that records sizes and bytes
 * in a log, which the test then compares. The log is held by reference, so it must be declared
 * before the stream and outlive it. The last test works on real files in a temporary folder
 * instead.
 */
#include "qel/dm/kcf/dm_kcf_ostream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "qel/dm/util/dm_exception.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_file_opener;
using qel::dm::kcf::dm_kcf_ostream;
using qel::dm::kcf::dm_kcf_output_file;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::util::dm_exception;

// What a fake file saw, and which of its calls fail.
struct file_log {
    std::vector<size_t> writes;  // sizes of the file writes, in order
    std::string bytes;
    bool closed = false;
    // The three errors are errno values, and 0 lets the call succeed. They are read at the moment
    // of each call, so a test can switch a failure on while the stream is already in use.
    int open_error = 0;
    int write_error = 0;
    int close_error = 0;
};

class fake_file : public dm_kcf_output_file {
  public:
    explicit fake_file(file_log& log) : log_(log) {}
    int write(const char* bytes, size_t n) override {
        // A refused write leaves no trace in the log, which therefore holds accepted bytes only.
        if (log_.write_error != 0) return log_.write_error;
        log_.writes.push_back(n);
        log_.bytes.append(bytes, n);
        return 0;
    }
    int close() override {
        // Set before the error is returned, so it tells that close was called, not that it
        // succeeded.
        log_.closed = true;
        return log_.close_error;
    }

  private:
    file_log& log_;
};

dm_kcf_file_opener fake_opener(file_log& log) {
    return [&log](const std::string&, int& error) -> std::unique_ptr<dm_kcf_output_file> {
        error = log.open_error;
        if (error != 0) return nullptr;
        return std::make_unique<fake_file>(log);
    };
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives "<code> <last message>" for a dm_exception and "" when f returns normally; other
// exceptions pass through and fail the test.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dm_exception& e) {
        return e.last_code() + " " + e.messages().back();
    }
    return "";
}

TEST(dm_kcf_ostream, numbers_are_little_endian_and_decimals_plain) {
    file_log log;
    {
        dm_kcf_ostream out("f", fake_opener(log));
        out.write_int32(1);
        out.write_int32(std::numeric_limits<int32_t>::min());
        out.write_double(-std::numeric_limits<double>::infinity());
        out.write_decimal(0);
        out.write_decimal(-123);
        out.write_decimal(std::numeric_limits<int64_t>::min());
        out.close();
    }
    // The length 16 is needed because the bytes contain zeros, at which a plain C string would
    // end. In order they are 1, the smallest int32 (80 in its last byte) and minus infinity (F0 FF
    // in its last two).
    EXPECT_EQ(log.bytes, std::string("\x01\0\0\0\0\0\0\x80\0\0\0\0\0\0\xF0\xFF", 16) +
                             "0-123-9223372036854775808");
    EXPECT_TRUE(log.closed);
}

TEST(dm_kcf_ostream, write_text_keeps_ascii_and_converts_other_texts_to_code_page_932) {
    file_log log;
    dm_kcf_ostream out("f", fake_opener(log));
    out.write_text("a\\~");
    out.write_text("");
    out.write_text("東京x");
    out.write_text("ｱ");  // half-width katakana: one byte
    out.close();
    EXPECT_EQ(log.bytes, "a\\~\x93\x8C\x8B\x9Ex\xB1");
}

TEST(dm_kcf_ostream, small_writes_are_collected_into_few_file_writes) {
    file_log log;
    dm_kcf_ostream out("f", fake_opener(log));
    EXPECT_EQ(out.get_capacity(), 10'000'000u);
    // The buffer goes out after 2,499,999 values, 9,999,996 bytes, because four more would make
    // exactly 10,000,000. The other 500,001 values, 2,000,004 bytes, wait for close.
    for (int i = 0; i < 3'000'000; ++i) out.write_int32(i);  // 12,000,000 bytes
    out.close();
    // The buffer is written out when the next write would fill it.
    EXPECT_EQ(log.writes, (std::vector<size_t>{9'999'996, 2'000'004}));
    ASSERT_EQ(log.bytes.size(), 12'000'000u);
    int32_t last = 0;
    std::memcpy(&last, log.bytes.data() + log.bytes.size() - 4, 4);
    EXPECT_EQ(last, 2'999'999);
}

TEST(dm_kcf_ostream, a_write_as_large_as_the_buffer_replaces_it_with_one_twice_its_size) {
    file_log log;
    dm_kcf_ostream out("f", fake_opener(log));
    out.write("ab", 2);
    const std::string big(10'000'000, 'x');
    out.write(big.data(), big.size());
    // The two bytes already held went out first, as the file write of 2. The big block was not
    // passed straight through: it sits in the new buffer together with "cd", which gives the
    // single write of 10,000,002 at close.
    EXPECT_EQ(out.get_capacity(), 20'000'000u);
    out.write("cd", 2);
    out.close();
    EXPECT_EQ(log.writes, (std::vector<size_t>{2, 10'000'002}));
    EXPECT_EQ(log.bytes, "ab" + big + "cd");
}

TEST(dm_kcf_ostream, failures_to_open_write_or_close_name_the_file) {
    file_log open_fails;
    open_fails.open_error = EACCES;
    EXPECT_EQ(code_of([&] { dm_kcf_ostream out("/x/f.kcf", fake_opener(open_fails)); }),
              "DM_SYS_FAILED_CREATING_FILE filename=/x/f.kcf error=Permission denied");

    file_log write_fails;
    write_fails.write_error = ENOSPC;
    EXPECT_EQ(code_of([&] {
                  dm_kcf_ostream out("f.kcf", fake_opener(write_fails));
                  out.write_int32(1);
                  out.close();
              }),
              "DM_SYS_FAILED_CREATING_FILE filename=f.kcf error=No space left on device");
    // Even after the failed write the file must have been closed by the time the stream is gone,
    // or a real file would stay open.
    EXPECT_TRUE(write_fails.closed);

    file_log close_fails;
    close_fails.close_error = EIO;
    EXPECT_EQ(code_of([&] {
                  dm_kcf_ostream out("f.kcf", fake_opener(close_fails));
                  out.write_int32(1);
                  out.close();
              }),
              "DM_SYS_FAILED_CREATING_FILE filename=f.kcf error=Input/output error");
}

TEST(dm_kcf_ostream, a_failed_flush_of_a_full_buffer_surfaces_in_write) {
    file_log log;
    dm_kcf_ostream out("f", fake_opener(log));
    // One byte short of the capacity, so this write is only held in memory. The error is set
    // afterwards, so the exception can only come from the flush that the next three bytes force.
    const std::string big(9'999'999, 'x');
    out.write(big.data(), big.size());
    log.write_error = EFBIG;
    EXPECT_THROW(out.write("abc", 3), dm_exception);
}

TEST(dm_kcf_ostream, real_files_are_truncated_written_and_refused_in_missing_folders) {
    dm_test_temp_dir dir;
    // The old text is longer than the new one, so a file opened without truncation would show its
    // leftover tail.
    const std::string path = dir.write("f.kcf", "old content that is longer");
    {
        dm_kcf_ostream out(path);
        out.write_text("new");
        out.close();
    }
    EXPECT_EQ(read_bytes(path), "new");

    // Destroyed without close: what was written still reaches the file.
    {
        dm_kcf_ostream out(path);
        out.write_text("partial");
    }
    EXPECT_EQ(read_bytes(path), "partial");

    const std::string missing = dir.file("no/such/folder.kcf");
    EXPECT_EQ(
        code_of([&] { dm_kcf_ostream out(missing); }),
        "DM_SYS_FAILED_CREATING_FILE filename=" + missing + " error=No such file or directory");
}

}  // namespace
