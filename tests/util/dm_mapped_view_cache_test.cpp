// Whole-file views shared between readers through the mapped view cache.
#include "qel/dm/util/dm_mapped_view_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/platform/dm_file_mapping.h"
#include "qel/dm/util/dm_mmf.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::platform::dm_file_handle;
using qel::dm::platform::dm_file_mapping_override;
using qel::dm::platform::dm_file_mapping_services;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::util::dm_mmf;
namespace cache = qel::dm::util::mapped_view_cache;

// The operating system's services, counting the views made and unmade (by any thread).
class counting_services : public dm_file_mapping_services {
  public:
    std::atomic<int> maps{0}, unmaps{0};
    const char* map_view(dm_file_handle file, uint64_t offset, uint64_t length,
                         int& error) override {
        ++maps;
        return dm_file_mapping_services::map_view(file, offset, length, error);
    }
    bool unmap_view(const char* view, uint64_t length, int& error) override {
        ++unmaps;
        return dm_file_mapping_services::unmap_view(view, length, error);
    }
};

class dm_mapped_view_cache_test : public ::testing::Test {
  protected:
    void SetUp() override { cache::set_limits(uint64_t{1} << 30, 8, 0); }
    void TearDown() override { cache::set_limits(0, 0, 0); }

    // The bytes at [offset, offset + length) as a reader sees them through a mapping.
    static std::string read(const std::string& path, uint64_t offset, size_t length) {
        dm_mmf mmf(path);
        std::string out(mmf.get_pointer(offset), length);
        mmf.check_intact();
        return out;
    }
    static void set_modified(const std::string& path, const struct timespec& when) {
        const struct timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static struct timespec modified(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mtim;
    }

    dm_test_temp_dir dir;
    counting_services services;
    dm_file_mapping_override override_{services};
};

TEST_F(dm_mapped_view_cache_test, readers_of_an_unchanged_file_share_one_view) {
    const std::string path = dir.write("a.bin", "0123456789");
    const char* first = nullptr;
    {
        dm_mmf mmf(path);
        first = mmf.get_pointer(0);
    }
    EXPECT_EQ(services.unmaps.load(), 0);  // kept for the next reader
    dm_mmf one(path), two(path);
    EXPECT_EQ(one.get_pointer(0), first);
    EXPECT_EQ(two.get_pointer(3), first + 3);
    EXPECT_EQ(services.maps.load(), 1);
    EXPECT_EQ(cache::entry_count(), 1u);
    EXPECT_EQ(cache::mapped_bytes(), 10u);
}

TEST_F(dm_mapped_view_cache_test, a_changed_file_gets_a_view_of_its_new_bytes) {
    const std::string path = dir.write("a.bin", "0123456789");
    ASSERT_EQ(read(path, 0, 10), "0123456789");
    struct change {
        const char* name;
        void (*apply)(const std::string& path);
        const char* expected;
    };
    const change changes[] = {
        // Another file under the same name (a new inode).
        {"replaced",
         [](const std::string& p) {
             const std::string next = p + ".next";
             FILE* f = std::fopen(next.c_str(), "wb");
             std::fputs("abcdefghij", f);
             std::fclose(f);
             ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
         },
         "abcdefghij"},
        // The same inode, longer.
        {"appended",
         [](const std::string& p) {
             FILE* f = std::fopen(p.c_str(), "ab");
             std::fputs("KLMNO", f);
             std::fclose(f);
         },
         "abcdefghijKLMNO"},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply(path);
        const std::string expected = c.expected;
        EXPECT_EQ(read(path, 0, expected.size()), expected);
        // The view of the replaced file (deleted) or of the shorter file is gone.
        EXPECT_EQ(cache::entry_count(), 1u);
    }
    EXPECT_EQ(services.maps.load(), 3);
}

// A view that lost bytes to a truncation is never handed out again, even when the file is back
// at its size and time.
TEST_F(dm_mapped_view_cache_test, a_damaged_view_is_not_shared_again) {
    std::string bytes(3 * 65536, 'x');
    bytes.back() = 'z';
    const std::string path = dir.write("a.bin", bytes);
    const struct timespec when = modified(path);
    {
        dm_mmf mmf(path);
        mmf.get_pointer(0);
        ASSERT_EQ(::truncate(path.c_str(), 100), 0);
        const volatile char* far = mmf.get_pointer(bytes.size() - 1);
        EXPECT_EQ(*far, 0);
        EXPECT_NE(failure_of([&] { mmf.check_intact(); }).find("truncated"), std::string::npos);
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size())), 0);
    {
        // Refill the last page so that the file holds its old bytes again.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    set_modified(path, when);
    EXPECT_EQ(read(path, bytes.size() - 1, 1), "z");
    EXPECT_EQ(services.maps.load(), 2);
}

TEST_F(dm_mapped_view_cache_test, least_recently_used_views_go_beyond_the_limits) {
    cache::set_limits(25, 2, 0);
    const std::string a = dir.write("a.bin", "aaaaaaaaaa");
    const std::string b = dir.write("b.bin", "bbbbbbbbbb");
    const std::string c = dir.write("c.bin", "cccccccccc");
    read(a, 0, 1);
    read(b, 0, 1);
    read(a, 0, 1);  // a is used last
    read(c, 0, 1);  // two entries at most: b goes
    EXPECT_EQ(cache::entry_count(), 2u);
    EXPECT_EQ(services.maps.load(), 3);
    read(a, 0, 1);
    EXPECT_EQ(services.maps.load(), 3);
    read(b, 0, 1);
    EXPECT_EQ(services.maps.load(), 4);
    // 25 bytes: no third view of 10 bytes, whatever the count allows.
    cache::set_limits(25, 8, 0);
    read(a, 0, 1);
    read(c, 0, 1);
    EXPECT_EQ(cache::entry_count(), 2u);
    EXPECT_EQ(cache::mapped_bytes(), 20u);
    // A file larger than the whole budget is mapped for its reader only.
    const std::string big = dir.write("big.bin", std::string(30, 'B'));
    EXPECT_EQ(read(big, 29, 1), "B");
    EXPECT_EQ(cache::entry_count(), 2u);
}

TEST_F(dm_mapped_view_cache_test, a_view_in_use_outlives_its_entry) {
    const std::string path = dir.write("a.bin", "0123456789");
    dm_mmf reader(path);
    const char* p = reader.get_pointer(0);
    cache::clear();
    EXPECT_EQ(services.unmaps.load(), 0);
    EXPECT_EQ(std::string(p, 10), "0123456789");
    reader.unmap_view();
    EXPECT_EQ(services.unmaps.load(), 1);
}

// A deleted file's view would keep its blocks on disk: it goes at the next miss.
TEST_F(dm_mapped_view_cache_test, views_of_deleted_files_are_let_go) {
    const std::string gone = dir.write("gone.bin", "0123456789");
    const std::string other = dir.write("other.bin", "abcdefghij");
    read(gone, 0, 1);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    EXPECT_EQ(cache::entry_count(), 1u);
    read(other, 0, 1);
    EXPECT_EQ(cache::entry_count(), 1u);
    EXPECT_EQ(services.unmaps.load(), 1);
}

TEST_F(dm_mapped_view_cache_test, small_files_are_not_kept) {
    cache::set_limits(uint64_t{1} << 30, 8, 11);
    const std::string small = dir.write("small.bin", "0123456789");
    const std::string large = dir.write("large.bin", "0123456789A");
    read(small, 0, 1);
    read(large, 0, 1);
    EXPECT_EQ(cache::entry_count(), 1u);
    EXPECT_EQ(cache::mapped_bytes(), 11u);
}

// Readers in several threads share views while the cache is emptied and refilled under them.
TEST_F(dm_mapped_view_cache_test, readers_in_many_threads_share_views_safely) {
    const std::string a = dir.write("a.bin", std::string(8192, 'a'));
    const std::string b = dir.write("b.bin", std::string(8192, 'b'));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const bool first = (i + t) % 2 == 0;
                if (read(first ? a : b, 8191, 1) != (first ? "a" : "b")) ++wrong;
            }
        });
    }
    std::thread clearer([&] {
        while (!stop) {
            cache::clear();
            cache::set_limits(uint64_t{1} << 30, 1, 0);
            cache::set_limits(uint64_t{1} << 30, 8, 0);
            std::this_thread::yield();
        }
    });
    for (auto& r : readers) r.join();
    stop = true;
    clearer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache::entry_count(), 2u);
}

TEST_F(dm_mapped_view_cache_test, off_every_reader_maps_its_own_view) {
    cache::set_limits(0, 8, 0);
    const std::string path = dir.write("a.bin", "0123456789");
    read(path, 0, 1);
    read(path, 0, 1);
    EXPECT_EQ(services.maps.load(), 2);
    EXPECT_EQ(services.unmaps.load(), 2);
    EXPECT_EQ(cache::entry_count(), 0u);
}

}  // namespace
