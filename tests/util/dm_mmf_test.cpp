/*
 * Checks that dm_mmf measures its file on construction, opens and maps it at the first access, and
 * moves its window as the requested offsets demand. The fixture puts fake_services in place of the
 * system's services, so a test can choose the granularity and free memory that decide the window
 * size, and can count opens and maps. Each step that can fail either reports a chosen errno or
 * goes on to the real services, so the other paths run on real files in a temporary folder.
 * Granularity and memory have to be set before the dm_mmf is constructed, because its unit is
 * fixed by then.
 */
#include "qel/dm/util/dm_mmf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qel/dm/platform/dm_file_mapping.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::platform::dm_file_handle;
using qel::dm::platform::dm_file_mapping_override;
using qel::dm::platform::dm_file_mapping_services;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::util::dm_mmf;

// The operating system's services with a chosen granularity and free memory, and steps that can
// be made to fail.
class fake_services : public dm_file_mapping_services {
  public:
    // Fixed at 64 KiB, so that the expected units do not depend on the page size of the machine.
    uint64_t granularity = 65536;
    // 1 TiB is far more than twice the size of the small files, which are therefore mapped whole.
    // Tests of windows lower it first.
    uint64_t memory = uint64_t{1} << 40;
    // Zero lets a step run, and another value is the errno it reports. A value stays in force
    // until it is set back to 0.
    int fail_open = 0, fail_create = 0, fail_map = 0, fail_close = 0, fail_read = 0;
    // Both count attempts, before the failure check, so a refused open or map is included.
    int opens = 0, maps = 0;

    dm_file_handle open_for_reading(const std::string& path, int& error) override {
        ++opens;
        if (fail_open) {
            error = fail_open;
            return qel::dm::platform::invalid_file_handle;
        }
        return dm_file_mapping_services::open_for_reading(path, error);
    }
    int64_t read_at(dm_file_handle file, uint64_t offset, char* buffer, uint64_t length,
                    int& error) override {
        if (fail_read) {
            error = fail_read;
            return -1;
        }
        return dm_file_mapping_services::read_at(file, offset, buffer, length, error);
    }
    bool create_mapping(dm_file_handle file, uint64_t max_size, int& error) override {
        if (fail_create) {
            error = fail_create;
            return false;
        }
        return dm_file_mapping_services::create_mapping(file, max_size, error);
    }
    const char* map_view(dm_file_handle file, uint64_t offset, uint64_t length,
                         int& error) override {
        ++maps;
        if (fail_map) {
            error = fail_map;
            return nullptr;
        }
        return dm_file_mapping_services::map_view(file, offset, length, error);
    }
    bool close_file(dm_file_handle file, int& error) override {
        // The real close runs first, so a pretended failure leaves no descriptor open.
        const bool closed = dm_file_mapping_services::close_file(file, error);
        if (fail_close) {
            error = fail_close;
            return false;
        }
        return closed;
    }
    uint64_t allocation_granularity() override { return granularity; }
    uint64_t available_physical_memory() override { return memory; }
};

// The order of the members matters: override_ refers to services, so it is built after it and
// destroyed before it.
class dm_mmf_test : public ::testing::Test {
  protected:
    // A sparse file: its size costs no disk.
    std::string sparse_file(uint64_t size) {
        const std::string path = dir.file("sparse.bin");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return path;
    }
    dm_test_temp_dir dir;
    fake_services services;
    dm_file_mapping_override override_{services};
};

// Ten bytes round up to a unit of 65536, but the view ends with the file at byte 10. Offset 3
// therefore leaves 10 - 3 = 7 bytes, and offset 9 is served by the same view, which keeps maps at
// 1.
TEST_F(dm_mmf_test, small_file_is_mapped_whole_in_one_granularity_unit) {
    const std::string path = dir.write("ten.bin", "0123456789");
    dm_mmf mmf(path);
    EXPECT_EQ(mmf.get_file_size(), 10u);
    EXPECT_EQ(mmf.get_unit(), 65536u);
    EXPECT_FALSE(mmf.is_file_open());  // nothing is opened before the first access
    EXPECT_EQ(services.opens, 0);
    uint64_t available = 0;
    const char* p = mmf.get_pointer(3, available);
    EXPECT_EQ(*p, '3');
    EXPECT_EQ(available, 7u);
    EXPECT_EQ(mmf.get_window_start(), 0u);
    EXPECT_EQ(mmf.get_window_size(), 10u);
    EXPECT_EQ(*mmf.get_pointer(9), '9');
    EXPECT_EQ(services.maps, 1);
}

// A file as large as half the free memory is mapped in windows of two units; a unit is one fifth
// of the file plus 100,000,000 bytes, rounded up to the granularity.
TEST_F(dm_mmf_test, large_file_moves_a_two_unit_window) {
    const uint64_t size = 600000000;
    services.memory = 2 * size;  // not greater than twice the size
    const std::string path = sparse_file(size);
    dm_mmf mmf(path);
    // 600000000 / 5 + 100000000 = 220000000, which rounds up to 3357 * 65536 = 220004352. Two
    // units make 440008704 bytes, less than the file, so one window cannot cover it.
    const uint64_t u = (size / 5 + 100000000 + 65535) / 65536 * 65536;
    ASSERT_EQ(mmf.get_unit(), u);

    mmf.get_pointer(0);
    EXPECT_EQ(mmf.get_window_start(), 0u);
    EXPECT_EQ(mmf.get_window_size(), 2 * u);
    mmf.get_pointer(u);  // an exact multiple stays in the window before it
    EXPECT_EQ(mmf.get_window_start(), 0u);
    EXPECT_EQ(services.maps, 1);
    // The first window reaches to 2 * u and holds this byte too, yet the window moves: its start
    // follows from the offset alone. The starts seen here match (offset - 1) / u * u for offsets
    // above 0.
    mmf.get_pointer(u + 1);
    EXPECT_EQ(mmf.get_window_start(), u);
    EXPECT_EQ(mmf.get_window_size(), size - u);  // cut at the end of the file
    EXPECT_EQ(services.maps, 2);
    mmf.get_pointer(2 * u);  // still served by the window at u
    EXPECT_EQ(services.maps, 2);
    uint64_t available = 0;
    // The window at u already ran to the end of the file, but the last byte lies beyond 2 * u and
    // so belongs to a third window.
    mmf.get_pointer(size - 1, available);
    EXPECT_EQ(mmf.get_window_start(), 2 * u);
    EXPECT_EQ(available, 1u);
    EXPECT_EQ(services.maps, 3);
    mmf.get_pointer(5);
    EXPECT_EQ(mmf.get_window_start(), 0u);
    EXPECT_EQ(services.maps, 4);
    EXPECT_EQ(services.opens, 1);  // the file stays open across windows
}

// The unit would be 300000000 / 5 + 100000000, rounded up to 160038912, more than the 100000000
// bytes free. The constructor refuses it, before any access.
TEST_F(dm_mmf_test, unit_larger_than_free_memory_is_refused) {
    const uint64_t size = 300000000;
    services.memory = 100000000;
    const std::string path = sparse_file(size);
    EXPECT_EQ(failure_of([&] { dm_mmf mmf(path); }),
              "DM_MMF_FAILED_CREATING_INSTANCE file size is too large: filesize=300000000 "
              "filename=" +
                  path);
}

TEST_F(dm_mmf_test, read_text_stops_at_the_stop_byte_or_nul) {
    // The explicit length keeps the NUL inside the text from ending the string early; the twelfth
    // byte is the literal's own terminator.
    const std::string path = dir.write("t.bin", std::string("\nAB\n\x93\xFA\nC\0D\n", 12));
    dm_mmf mmf(path);
    std::string out = "x";
    // The result is the number of file bytes consumed, stop byte included, so adding it to the
    // offset gives the start of the next text. An empty text still consumes 1, and out is
    // replaced, not appended to.
    EXPECT_EQ(mmf.read_text(0, '\n', out), 1u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(mmf.read_text(1, '\n', out), 3u);
    EXPECT_EQ(out, "AB");
    // 0x93 0xFA is one character in Shift-JIS and comes out as three bytes of UTF-8. The count of
    // 3 is its two file bytes plus the line feed.
    EXPECT_EQ(mmf.read_text(4, '\n', out), 3u);
    EXPECT_EQ(out, "\xE6\x97\xA5");
    // The NUL at offset 8 ends this text before the line feed is reached: C and the NUL make 2.
    EXPECT_EQ(mmf.read_text(7, '\n', out), 2u);
    EXPECT_EQ(out, "C");
    EXPECT_EQ(mmf.read_text(1, 'B', out), 2u);
    EXPECT_EQ(out, "A");
}

TEST_F(dm_mmf_test, reads_past_the_end_fail) {
    const std::string path = dir.write("t.bin", "AB\nCD");
    dm_mmf mmf(path);
    std::string out;
    const std::string expected = "DM_RPC_FILEPATH_IS_INVALID filepath:" + path;
    // "CD" runs into the end of the file with neither a stop byte nor a NUL, which is an error and
    // not a shorter text. Comparing with rfind at position 0 checks only how the message begins.
    EXPECT_EQ(failure_of([&] { mmf.read_text(3, '\n', out); }).rfind(expected, 0), 0u);
    // The size itself is the first offset outside the file; the last valid one is 4.
    EXPECT_EQ(failure_of([&] { mmf.get_pointer(5); }).rfind(expected, 0), 0u);
    EXPECT_EQ(failure_of([&] { mmf.get_pointer(UINT64_MAX); }).rfind(expected, 0), 0u);
}

// One object goes through a failure of each step in turn, to show that a failed access leaves it
// usable. Each fault is cleared before the next is set, since an earlier step would otherwise fail
// first and hide the later one.
TEST_F(dm_mmf_test, failures_of_each_step_and_recovery) {
    const std::string path = dir.write("t.bin", "hello");
    dm_mmf mmf(path);

    services.fail_open = ENOENT;
    EXPECT_EQ(failure_of([&] { mmf.get_pointer(0); }),
              "DM_MMF_FAILED_PREPARE_MEMORY_SPACE filenmae=" + path);
    EXPECT_FALSE(mmf.is_file_open());
    services.fail_open = 0;

    services.fail_create = EINVAL;
    EXPECT_EQ(failure_of([&] { mmf.get_pointer(0); }),
              "DM_MMF_FAILED_CREATING_INSTANCE fail to CreateFileMapping(): error= 22");
    EXPECT_FALSE(mmf.is_mapped());
    services.fail_create = 0;

    services.fail_map = ENOMEM;
    EXPECT_EQ(
        failure_of([&] { mmf.get_pointer(0); }),
        "DM_MMF_FAILED_CREATING_INSTANCE fail to MapViewOfFile: filenmae=" + path + " error)=12");
    EXPECT_FALSE(mmf.is_mapped());
    services.fail_map = 0;

    EXPECT_EQ(*mmf.get_pointer(1), 'e');  // the next access tries again

    // The handles are given up from the inside out, view, mapping, then file, so that the last
    // call meets only the close of the file.
    mmf.unmap_view();
    mmf.close_map_handle();
    services.fail_close = EIO;
    EXPECT_EQ(failure_of([&] { mmf.close_file_handle(); }), "DM_MMF_FAILED_READING_FILE error=5");
    services.fail_close = 0;
    // The handle counts as released even though its close reported an error, so it is not closed a
    // second time.
    EXPECT_FALSE(mmf.is_file_open());
    mmf.close_file_handle();  // nothing held: nothing done
}

// Headers are read without a mapping.
TEST_F(dm_mmf_test, read_at_reads_plain_bytes_up_to_the_end) {
    const std::string path = dir.write("t.bin", "0123456789");
    dm_mmf mmf(path);
    char buffer[16] = {};
    EXPECT_EQ(mmf.read_at(2, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    // Only bytes 7 to 9 are left, so asking for 16 gives 3. A short count is not a failure.
    EXPECT_EQ(mmf.read_at(7, buffer, 16), 3u);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_FALSE(mmf.is_mapped());
    EXPECT_EQ(services.maps, 0);
    services.fail_read = EIO;
    EXPECT_EQ(failure_of([&] { mmf.read_at(0, buffer, 4); }), "DM_MMF_FAILED_READING_FILE error=5");
}

TEST_F(dm_mmf_test, a_failing_close_in_the_destructor_is_only_logged) {
    const std::string path = dir.write("t.bin", "hello");
    {
        dm_mmf mmf(path);
        mmf.get_pointer(0);
        // Set only after the file has been opened, so the fault strikes when mmf is destroyed at
        // the end of the block. An exception leaving the destructor would end the whole test
        // program, so reaching SUCCEED is the check.
        services.fail_close = EIO;
    }
    services.fail_close = 0;
    SUCCEED();
}

// The constructor itself throws, because the size is needed to work out the unit.
TEST_F(dm_mmf_test, missing_file_fails_when_measured) {
    const std::string path = dir.file("missing.bin");
    EXPECT_EQ(failure_of([&] { dm_mmf mmf(path); }),
              "DM_SYS_FAILED_CREATING_FILE filename=" + path);
}

// Uses no fixture, so the services asked here are the system's own and not the fake ones.
TEST(dm_file_mapping, system_services_report_page_granularity_and_some_memory) {
    auto& sys = qel::dm::platform::file_mapping_services();
    EXPECT_EQ(sys.allocation_granularity(), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GT(sys.available_physical_memory(), 0u);
}

}  // namespace
