// The bitmap form of a row list against the plain list of the same rows: random lists of every
// density (none, a few, half, all) over universes that do and do not end on a word, read by
// position, by windows, by row and whole.
#include "qel/dm/processor/dm_row_bitmap.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace {

using qel::dm::processor::dm_row_bitmap;

TEST(dm_row_bitmap, ReadsAsThePlainListOfItsRows) {
    std::mt19937 rng(20270104);
    const size_t universes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4096, 10007};
    const double densities[] = {0.0, 0.002, 0.1, 0.5, 0.97, 1.0};
    for (size_t universe : universes) {
        for (double density : densities) {
            SCOPED_TRACE(testing::Message() << "universe " << universe << " density " << density);
            std::bernoulli_distribution kept(density);
            dm_row_bitmap bitmap(universe);
            std::vector<size_t> plain;
            for (size_t row = 0; row < universe; ++row) {
                if (!kept(rng)) continue;
                bitmap.set(row);
                plain.push_back(row);
            }
            bitmap.finish();
            ASSERT_EQ(bitmap.size(), plain.size());
            ASSERT_EQ(bitmap.universe(), universe);
            for (size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(bitmap.select(k), plain[k]) << k;
            for (int w = 0; w < 40 && !plain.empty(); ++w) {
                const size_t from = rng() % plain.size();
                const size_t count = rng() % (plain.size() - from + 1);
                std::vector<size_t> window(count);
                bitmap.copy(from, count, window.data());
                ASSERT_EQ(window,
                          std::vector<size_t>(plain.begin() + from, plain.begin() + from + count))
                    << from << "+" << count;
            }
            size_t next = 0;
            for (size_t row = 0; row < universe + 70; ++row) {
                const bool in = next < plain.size() && plain[next] == row;
                ASSERT_EQ(bitmap.position_of(row), in ? std::optional<size_t>(next) : std::nullopt)
                    << row;
                if (in) ++next;
            }
            std::vector<size_t> whole{7};  // appended after what is there
            bitmap.append_to(whole);
            plain.insert(plain.begin(), 7);
            ASSERT_EQ(whole, plain);
        }
    }
}

// Bits an engine set beyond the universe (whole words) are not rows.
TEST(dm_row_bitmap, BitsBeyondTheUniverseAreNotRows) {
    dm_row_bitmap bitmap(70);
    bitmap.words()[0] = ~uint64_t{0};
    bitmap.words()[1] = ~uint64_t{0};
    bitmap.finish();
    EXPECT_EQ(bitmap.size(), 70u);
    EXPECT_EQ(bitmap.select(69), 69u);
    EXPECT_EQ(bitmap.position_of(70), std::nullopt);
}

}  // namespace
