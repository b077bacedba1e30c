// Column files truncated by another process while they are mapped: reads end with an invalid-file
// error instead of a SIGBUS that would end the process, on the calling thread and on OpenMP
// threads alike.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/util/dm_mmf.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::test::dm_kcf_test_column;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;
using qel::dm::util::dm_mmf;

constexpr size_t rows = 200000;  // 1.6 MB of cells: many pages

// Writes a table of two columns before each test: column 0 holds the row number, column 1 holds
// ids that cycle through 0, 1, 2. The bytes are kept in memory so that a test can put the whole
// file back after cutting it.
class dm_kcf_truncation_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dm_kcf_test_column ints{"n", 2, {}, {}, {}};
        dm_kcf_test_column ids{"c", 1, {}, {}, {"a", "b", "c"}};
        for (size_t r = 0; r < rows; ++r) {
            ints.ints.push_back(static_cast<int32_t>(r));
            ids.ints.push_back(static_cast<int32_t>(r % 3));
        }
        bytes_ = make_kcf_file({ints, ids});
        path_ = dir_.write("t.kcf", bytes_);
    }
    // Shortens the file in place, so mappings made earlier lose their pages. A failed assertion
    // leaves only this helper, not the test that called it.
    void truncate_to(uint64_t size) { ASSERT_EQ(::truncate(path_.c_str(), size), 0); }
    // Searching backwards from position 0 can match at the start only, so the text must begin with
    // the code. The word "truncated" is required too, so that a file refused for another reason
    // does not pass.
    static bool is_invalid_file(const std::string& failure) {
        return failure.rfind("DM_RPC_FILEPATH_IS_INVALID ", 0) == 0 &&
               failure.find("truncated") != std::string::npos;
    }

    dm_test_temp_dir dir_;
    std::string bytes_;
    std::string path_;
};

TEST_F(dm_kcf_truncation_test, mapped_bytes_lost_to_truncation_are_an_error) {
    dm_mmf mmf(path_);
    const char* p = mmf.get_pointer(0);
    EXPECT_EQ(p[4], bytes_[4]);
    mmf.check_intact();
    // The first page keeps its backing, since 100 bytes remain in it. Only pages wholly past the
    // new end raise SIGBUS when touched.
    truncate_to(100);
    // The page beyond the new end reads as zeros; the check then fails, and keeps failing.
    const volatile char* far = mmf.get_pointer(bytes_.size() - 10);
    // The pointer is to volatile so that the load really takes place here; it is this access that
    // touches the lost page and lets the following check notice the loss.
    EXPECT_EQ(*far, 0);
    EXPECT_TRUE(is_invalid_file(failure_of([&] { mmf.check_intact(); })));
    EXPECT_TRUE(is_invalid_file(failure_of([&] { mmf.check_intact(); })));
}

TEST_F(dm_kcf_truncation_test, every_read_path_fails_cleanly) {
    struct read_case {
        const char* name;
        std::function<void(dm_kcf_file&)> read;
    };
    const read_case cases[] = {
        {"int run",
         [](dm_kcf_file& f) {
             std::vector<int32_t> out(rows);
             f.read_int32_run(0, 0, rows, out.data(), nullptr);
         }},
        {"int64 run",
         [](dm_kcf_file& f) {
             std::vector<int64_t> out(rows);
             f.read_int64_run(0, 0, rows, out.data(), nullptr);
         }},
        {"category id run",
         [](dm_kcf_file& f) {
             std::vector<int32_t> out(rows);
             f.read_category_id_run(1, 0, rows, out.data());
         }},
        {"int64 at positions",
         [](dm_kcf_file& f) {
             // The middle and last rows lie far beyond the 200 bytes that are left, whatever
             // becomes of row 0.
             const size_t at[] = {0, rows / 2, rows - 1};
             int64_t out[3];
             f.read_int64_at(0, at, 3, out, nullptr);
         }},
        {"category id at positions",
         [](dm_kcf_file& f) {
             const size_t at[] = {0, rows / 2, rows - 1};
             int32_t out[3];
             f.read_category_id_at(1, at, 3, out);
         }},
        {"int cell",
         [](dm_kcf_file& f) {
             // The single-cell calls take the row first and the column second, while the run and
             // position calls take the column first.
             int64_t v = 0;
             f.get_int(rows - 1, 0, v);
         }},
        {"category cell",
         [](dm_kcf_file& f) {
             std::string v;
             f.get_category_value(rows - 1, 1, v);
         }},
    };
    for (const read_case& c : cases) {
        // The previous round cut this file, so each round starts by writing it again in full.
        std::string path = dir_.write("t.kcf", bytes_);
        dm_kcf_file file(path);
        int64_t first = 0;
        file.get_int(0, 0, first);  // maps the file
        // The cut has to follow the first read. Were the file shortened before it was mapped, the
        // error could come from opening it and the read path under test would never run.
        truncate_to(200);
        EXPECT_TRUE(is_invalid_file(failure_of([&] { c.read(file); }))) << c.name;
    }
}

TEST_F(dm_kcf_truncation_test, openmp_threads_fail_cleanly_too) {
    // Each thread opens and maps its own table, as the engines do; the file is then cut short.
    const int threads = 4;
    std::vector<std::unique_ptr<dm_kcf_file>> files;
    for (int t = 0; t < threads; ++t) {
        files.push_back(std::make_unique<dm_kcf_file>(path_));
        int64_t v = 0;
        files.back()->get_int(0, 0, v);
    }
    truncate_to(300);
    // Sized before the loop, so each thread writes its own element and no lock is needed.
    std::vector<std::string> failures(threads);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int t = 0; t < threads; ++t) {
        // The exception has to be caught inside the loop body, because one that leaves an OpenMP
        // region ends the process. The texts are checked after the loop, on the calling thread.
        failures[t] = failure_of([&] {
            std::vector<int32_t> out(rows);
            files[t]->read_int32_run(0, 0, rows, out.data(), nullptr);
        });
    }
    for (int t = 0; t < threads; ++t) EXPECT_TRUE(is_invalid_file(failures[t])) << failures[t];
}

TEST_F(dm_kcf_truncation_test, a_file_cut_between_openings_is_refused_at_opening) {
    truncate_to(bytes_.size() / 2);
    const std::string failure = failure_of([&] {
        dm_kcf_file file(path_);
        std::vector<int32_t> out(rows);
        file.read_int32_run(0, 0, rows, out.data(), nullptr);
    });
    // Nothing was mapped before this cut, so the size is already wrong when the file is opened.
    // Any failure text is accepted here, not just the one for truncation.
    EXPECT_FALSE(failure.empty());
}

}  // namespace
