// The OpenMP region pattern the engines use, run under every build (and so under ThreadSanitizer
// in the tsan stage): a region sized by the parallel degree, rows split into runs, per-thread
// partial results merged into shared ones in a critical section, per-thread slots written
// without a lock, and the first failure of any thread carried out of the region.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <random>
#include <stdexcept>
#include <vector>

#include "qel/dm/processor/dm_parallel.h"

namespace qel::dm::processor {
namespace {

constexpr std::size_t run_rows = 256;

// Sets the parallel degree for one test and puts the old one back.
class DmOpenmpRegion : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = get_thread_num();
        set_parallel_max_num(4);
    }
    void TearDown() override { set_parallel_max_num(saved_); }

    static std::vector<std::int32_t> random_column(std::size_t rows, unsigned seed) {
        std::mt19937 engine(seed);
        std::uniform_int_distribution<std::int32_t> value(-50, 50);
        std::vector<std::int32_t> column(rows);
        for (auto& v : column) v = value(engine);
        return column;
    }

  private:
    std::size_t saved_ = 1;
};

TEST_F(DmOpenmpRegion, CriticalSectionMergesEveryThreadsRows) {
    // Row counts around the run size and the thread count: empty, less than a run, uneven tails.
    for (std::size_t rows : {0u, 1u, 255u, 256u, 257u, 4097u, 20000u}) {
        const auto column = random_column(rows, static_cast<unsigned>(rows));
        std::vector<std::size_t> expected;
        for (std::size_t row = 0; row < rows; ++row) {
            if (column[row] > 10) expected.push_back(row);
        }

        std::vector<std::size_t> matched;  // shared: only inside the critical section
        std::int64_t matched_sum = 0;      // shared: only inside the critical section
        const auto threads = static_cast<int>(get_thread_num());
        std::vector<std::size_t> rows_seen(static_cast<std::size_t>(threads), 0);  // one slot each
        const auto runs = static_cast<std::int64_t>((rows + run_rows - 1) / run_rows);
#pragma omp parallel num_threads(threads)
        {
            std::vector<std::size_t> mine;
            std::int64_t my_sum = 0;
            const auto slot = static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t run = 0; run < runs; ++run) {
                const std::size_t first = static_cast<std::size_t>(run) * run_rows;
                const std::size_t last = std::min(rows, first + run_rows);
                for (std::size_t row = first; row < last; ++row) {
                    if (column[row] > 10) {
                        mine.push_back(row);
                        my_sum += column[row];
                    }
                }
                rows_seen[slot] += last - first;
            }
#pragma omp critical
            {
                matched.insert(matched.end(), mine.begin(), mine.end());
                matched_sum += my_sum;
            }
        }
        std::sort(matched.begin(), matched.end());
        EXPECT_EQ(matched, expected) << "rows=" << rows;
        std::int64_t expected_sum = 0;
        for (std::size_t row : expected) expected_sum += column[row];
        EXPECT_EQ(matched_sum, expected_sum) << "rows=" << rows;
        std::size_t seen = 0;
        for (std::size_t count : rows_seen) seen += count;
        EXPECT_EQ(seen, rows) << "rows=" << rows;
    }
}

TEST_F(DmOpenmpRegion, FirstFailureOfAnyThreadLeavesTheRegion) {
    const auto column = random_column(10000, 7);
    const auto threads = static_cast<int>(get_thread_num());
    std::exception_ptr failure;  // shared: only inside the critical section
    std::size_t failures = 0;    // shared: only inside the critical section
#pragma omp parallel for num_threads(threads) schedule(static, run_rows)
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(column.size()); ++row) {
        try {
            if (column[static_cast<std::size_t>(row)] == 50) throw std::runtime_error("bad row");
        } catch (...) {
#pragma omp critical
            {
                if (!failure) failure = std::current_exception();
                ++failures;
            }
        }
    }
    const auto bad_rows = static_cast<std::size_t>(std::count(column.begin(), column.end(), 50));
    ASSERT_GT(bad_rows, 0u);
    EXPECT_EQ(failures, bad_rows);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace qel::dm::processor
