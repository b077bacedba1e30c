// Contiguous column copies: every bulk read through a copy (filled, being filled, refused, evicted,
// of a replaced file) answers exactly what the records answer, and a fill never publishes bytes
// that the file could not give.
#include "qel/dm/kcf/dm_kcf_column_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_column_copy;
using qel::dm::kcf::dm_kcf_file;
using qel::dm::test::dm_kcf_test_column;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;
using qel::dm::test::make_kcf_file;
namespace copy_cache = qel::dm::kcf::column_copy_cache;

constexpr size_t block = dm_kcf_column_copy::block_rows;
// Two whole blocks and a part: runs cross block edges and end in the short last block.
constexpr size_t rows = 2 * block + 1234;
constexpr int32_t missing_int = std::numeric_limits<int32_t>::min();
constexpr double inf = std::numeric_limits<double>::infinity();

// The cache on for any file size while a test runs, off again after.
struct cache_on {
    explicit cache_on(uint64_t max_bytes = uint64_t{1} << 30) {
        copy_cache::set_limits(max_bytes, 0);
    }
    ~cache_on() { copy_cache::set_limits(0, 0); }
};

// i int_t, d double_t, c category_t (5 texts), with missing values, NaN and -0.0, and a fourth
// column x double_t that makes the records 24 bytes wide, three cells of d (narrower records
// copy no real column).
std::string random_table(uint32_t seed, std::vector<int32_t>* bad_ids_at = nullptr) {
    std::mt19937 random(seed);
    dm_kcf_test_column ints{"i", 2, {}, {}, {}};
    dm_kcf_test_column reals{"d", 3, {}, {}, {}};
    dm_kcf_test_column ids{"c", 1, {}, {}, {"a", "b", "c", "d", "e"}};
    dm_kcf_test_column wide{"x", 3, {}, {}, {}};
    const double specials[] = {-inf, inf, std::nan(""), -0.0, 0.0, 1e308, -1e-308};
    for (size_t r = 0; r < rows; ++r) {
        const uint32_t x = random();
        // Present values on both sides of 0, never the missing value.
        ints.ints.push_back(x % 9 == 0 ? missing_int
                                       : static_cast<int32_t>(x % 2000000000u) - 1000000000);
        reals.reals.push_back(x % 5 == 0 ? specials[x % 7] : static_cast<double>(x) / 7.0);
        ids.ints.push_back(static_cast<int32_t>(x % 5));
        wide.reals.push_back(0.5);
    }
    if (bad_ids_at) {
        for (int32_t r : *bad_ids_at) ids.ints[static_cast<size_t>(r)] = 17;
    }
    return make_kcf_file({ints, reals, ids, wide});
}

bool same_double(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every bulk read of table against plain at the same rows: values, present flags, missing counts.
void expect_same_reads(dm_kcf_file& table, dm_kcf_file& plain, std::mt19937& random, int reads) {
    std::vector<int32_t> a32(rows), b32(rows), aid(rows), bid(rows);
    std::vector<int64_t> a64(rows), b64(rows);
    std::vector<double> ad(rows), bd(rows);
    std::vector<uint8_t> ah(rows), bh(rows);
    for (int k = 0; k < reads; ++k) {
        const size_t first = random() % rows;
        const size_t count = random() % 3 == 0 ? rows - first : random() % (rows - first + 1);
        SCOPED_TRACE("run " + std::to_string(first) + "+" + std::to_string(count));
        ASSERT_EQ(table.read_int32_run(0, first, count, a32.data(), ah.data()),
                  plain.read_int32_run(0, first, count, b32.data(), bh.data()));
        ASSERT_TRUE(std::equal(a32.begin(), a32.begin() + count, b32.begin()));
        ASSERT_TRUE(std::equal(ah.begin(), ah.begin() + count, bh.begin()));
        ASSERT_EQ(table.read_int64_run(0, first, count, a64.data(), ah.data()),
                  plain.read_int64_run(0, first, count, b64.data(), bh.data()));
        ASSERT_TRUE(std::equal(a64.begin(), a64.begin() + count, b64.begin()));
        ASSERT_TRUE(std::equal(ah.begin(), ah.begin() + count, bh.begin()));
        ASSERT_EQ(table.read_double_run(1, first, count, ad.data(), ah.data()),
                  plain.read_double_run(1, first, count, bd.data(), bh.data()));
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(same_double(ad[i], bd[i])) << i;
        ASSERT_TRUE(std::equal(ah.begin(), ah.begin() + count, bh.begin()));
        table.read_category_id_run(2, first, count, aid.data());
        plain.read_category_id_run(2, first, count, bid.data());
        ASSERT_TRUE(std::equal(aid.begin(), aid.begin() + count, bid.begin()));

        // The same number of scattered rows, repeats included.
        std::vector<size_t> at(std::min<size_t>(count, 3000));
        for (size_t& r : at) r = random() % rows;
        ASSERT_EQ(table.read_int64_at(0, at.data(), at.size(), a64.data(), ah.data()),
                  plain.read_int64_at(0, at.data(), at.size(), b64.data(), bh.data()));
        ASSERT_TRUE(std::equal(a64.begin(), a64.begin() + at.size(), b64.begin()));
        ASSERT_EQ(table.read_double_at(1, at.data(), at.size(), ad.data(), ah.data()),
                  plain.read_double_at(1, at.data(), at.size(), bd.data(), bh.data()));
        for (size_t i = 0; i < at.size(); ++i) ASSERT_TRUE(same_double(ad[i], bd[i])) << i;
        table.read_category_id_at(2, at.data(), at.size(), aid.data());
        plain.read_category_id_at(2, at.data(), at.size(), bid.data());
        ASSERT_TRUE(std::equal(aid.begin(), aid.begin() + at.size(), bid.begin()));
    }
}

// The copy the cache keeps for column col of the file at path (made when missing).
std::shared_ptr<dm_kcf_column_copy> copy_of(const std::string& path, size_t col) {
    dm_kcf_file file(path);
    const auto& meta = file.get_meta_info();
    qel::dm::platform::dm_file_identity identity;
    bool regular = false;
    qel::dm::platform::identify_file(path, identity, regular);
    return copy_cache::get(identity, col, meta.get_row_num(), col == 1 ? 8 : 4,
                           meta.get_record_size());
}

class dm_kcf_column_copy_test : public ::testing::Test {
  protected:
    dm_test_temp_dir dir_;
};

TEST_F(dm_kcf_column_copy_test, reads_through_copies_equal_reads_of_the_records) {
    const std::string path = dir_.write("t.kcf", random_table(1));
    dm_kcf_file plain(path);  // opened while the cache is off: it never uses a copy
    plain.get_row_num();
    {
        std::vector<int32_t> v(1);
        plain.read_int32_run(0, 0, 1, v.data(), nullptr);
        std::vector<double> d(1);
        plain.read_double_run(1, 0, 1, d.data(), nullptr);
        plain.read_category_id_run(2, 0, 1, v.data());
    }
    cache_on on;
    std::mt19937 random(7);
    // Tables opened anew find the copies the earlier ones filled in part.
    for (int opening = 0; opening < 4; ++opening) {
        dm_kcf_file table(path);
        expect_same_reads(table, plain, random, 12);
    }
    EXPECT_EQ(copy_cache::stats().entries, 3u);  // x is never read
    EXPECT_GT(copy_of(path, 0)->filled_block_num(), 0u);
    EXPECT_GT(copy_of(path, 1)->filled_block_num(), 0u);
    EXPECT_GT(copy_of(path, 2)->filled_block_num(), 0u);
}

TEST_F(dm_kcf_column_copy_test, only_columns_of_wide_records_of_large_files_are_copied) {
    dm_kcf_test_column i1{"i", 2, std::vector<int32_t>(1000, 1), {}, {}};
    dm_kcf_test_column i2{"j", 2, std::vector<int32_t>(1000, 2), {}, {}};
    dm_kcf_test_column i3{"k", 2, std::vector<int32_t>(1000, 3), {}, {}};
    dm_kcf_test_column d1{"d", 3, {}, std::vector<double>(1000, 0.5), {}};
    struct copy_case {
        const char* what;
        std::vector<dm_kcf_test_column> columns;
        size_t column;
        uint64_t cell;
        uint64_t min_file_bytes;
        bool copied;
    };
    const copy_case cases[] = {
        {"an integer of a 12-byte record", {i1, i2, i3}, 0, 4, 0, true},
        {"an integer of an 8-byte record", {i1, i2}, 0, 4, 0, false},
        {"a one-column file", {i1}, 0, 4, 0, false},
        {"a real of a 16-byte record", {i1, d1, i2}, 1, 8, 0, false},
        {"a real of a 24-byte record", {d1, i1, i2, i3, i1}, 0, 8, 0, true},
        {"a file below the size", {i1, i2, i3}, 0, 4, 1 << 20, false},
    };
    for (const copy_case& c : cases) {
        const std::string path = dir_.write("t.kcf", make_kcf_file(c.columns));
        copy_cache::set_limits(uint64_t{1} << 30, c.min_file_bytes);
        dm_kcf_file file(path);
        qel::dm::platform::dm_file_identity identity;
        bool regular = false;
        qel::dm::platform::identify_file(path, identity, regular);
        EXPECT_EQ(copy_cache::get(identity, c.column, file.get_row_num(), c.cell,
                                  file.get_meta_info().get_record_size()) != nullptr,
                  c.copied)
            << c.what;
        copy_cache::set_limits(0, 0);
        ::unlink(path.c_str());
    }
}

TEST_F(dm_kcf_column_copy_test, reads_of_close_rows_fill_their_blocks_and_scattered_ones_do_not) {
    const std::string path = dir_.write("t.kcf", random_table(9));
    std::vector<int64_t> expected(rows);
    {
        dm_kcf_file plain(path);
        plain.read_int64_run(0, 0, rows, expected.data(), nullptr);
    }
    cache_on on;
    dm_kcf_file table(path);
    std::vector<size_t> at;
    // 100 rows spread over the whole table: too few cells a block to copy blocks for.
    for (size_t i = 0; i < 100; ++i) at.push_back(i * (rows / 100));
    std::vector<int64_t> out(rows);
    table.read_int64_at(0, at.data(), at.size(), out.data(), nullptr);
    for (size_t i = 0; i < at.size(); ++i) ASSERT_EQ(out[i], expected[at[i]]);
    const std::shared_ptr<dm_kcf_column_copy> copy = copy_of(path, 0);
    EXPECT_EQ(copy->filled_block_num(), 0u);
    // Every third row of the second block, as a filtered list has them: that block is copied.
    at.clear();
    for (size_t r = block; r < 2 * block; r += 3) at.push_back(r);
    table.read_int64_at(0, at.data(), at.size(), out.data(), nullptr);
    for (size_t i = 0; i < at.size(); ++i) ASSERT_EQ(out[i], expected[at[i]]);
    EXPECT_EQ(copy->filled_block_num(), 1u);
    EXPECT_NE(copy->filled(1), nullptr);
}

TEST_F(dm_kcf_column_copy_test, concurrent_readers_fill_and_read_one_copy) {
    const std::string path = dir_.write("t.kcf", random_table(2));
    std::vector<int32_t> expected(rows);
    std::vector<double> expected_d(rows);
    {
        dm_kcf_file plain(path);
        plain.read_int32_run(0, 0, rows, expected.data(), nullptr);
        plain.read_double_run(1, 0, rows, expected_d.data(), nullptr);
    }
    cache_on on;
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            for (int k = 0; k < 30; ++k) {
                dm_kcf_file table(path);
                const size_t first = random() % rows;
                const size_t count = std::min<size_t>(rows - first, 1 + random() % 70000);
                std::vector<int32_t> v(count);
                std::vector<double> d(count);
                table.read_int32_run(0, first, count, v.data(), nullptr);
                table.read_double_run(1, first, count, d.data(), nullptr);
                for (size_t i = 0; i < count; ++i) {
                    wrong[t] += v[i] != expected[first + i];
                    wrong[t] += !same_double(d[i], expected_d[first + i]);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(dm_kcf_column_copy_test, a_block_with_ids_outside_the_dictionary_is_never_copied) {
    std::vector<int32_t> bad = {static_cast<int32_t>(block + 5)};
    const std::string path = dir_.write("t.kcf", random_table(3, &bad));
    cache_on on;
    std::vector<int32_t> ids(rows);
    for (int pass = 0; pass < 2; ++pass) {
        dm_kcf_file table(path);
        // The first block is sound; the second fails as it does without a copy, every time.
        table.read_category_id_run(2, 0, block, ids.data());
        EXPECT_EQ(failure_of([&] {
                      table.read_category_id_run(2, block, 100, ids.data());
                  }).rfind("DM_RPC_FILEPATH_IS_INVALID", 0),
                  0u)
            << pass;
        const size_t at[] = {block + 5};
        EXPECT_EQ(failure_of([&] {
                      table.read_category_id_at(2, at, 1, ids.data());
                  }).rfind("DM_RPC_FILEPATH_IS_INVALID", 0),
                  0u);
    }
    EXPECT_EQ(copy_of(path, 2)->filled_block_num(), 1u);
}

TEST_F(dm_kcf_column_copy_test, a_replaced_file_gets_a_copy_of_its_own) {
    const std::string path = dir_.write("t.kcf", random_table(4));
    cache_on on;
    std::vector<int32_t> before(rows), after(rows), plain_after(rows);
    {
        dm_kcf_file table(path);
        table.read_int32_run(0, 0, rows, before.data(), nullptr);
    }
    // Written anew under the same name: another size or time, so another identity.
    ::unlink(path.c_str());
    dir_.write("t.kcf", random_table(5));
    {
        dm_kcf_file table(path);
        table.read_int32_run(0, 0, rows, after.data(), nullptr);
    }
    copy_cache::set_limits(0, 0);
    dm_kcf_file plain(path);
    plain.read_int32_run(0, 0, rows, plain_after.data(), nullptr);
    EXPECT_EQ(after, plain_after);
    EXPECT_NE(after, before);
}

TEST_F(dm_kcf_column_copy_test, the_bound_evicts_and_tables_keep_what_they_hold) {
    const std::string path = dir_.write("t.kcf", random_table(6));
    dm_kcf_file plain(path);
    // Room for one 4-byte column only.
    cache_on on(rows * 4 + 100);
    dm_kcf_file holder(path);
    std::mt19937 random(11);
    std::vector<int32_t> v(rows), w(rows);
    holder.read_int32_run(0, 0, rows, v.data(), nullptr);  // copies i
    dm_kcf_file other(path);
    other.read_category_id_run(2, 0, rows, v.data());  // copies c, evicting i
    EXPECT_EQ(copy_cache::stats().entries, 1u);
    EXPECT_GE(copy_cache::stats().evictions, 1u);
    // The real column's copy would not fit: it is read from the records.
    expect_same_reads(other, plain, random, 3);
    // The holder still reads its evicted copy, and rightly.
    holder.read_int32_run(0, 0, rows, v.data(), nullptr);
    plain.read_int32_run(0, 0, rows, w.data(), nullptr);
    EXPECT_EQ(v, w);
}

TEST_F(dm_kcf_column_copy_test, a_fill_that_meets_a_truncated_file_publishes_nothing) {
    const std::string bytes = random_table(8);
    const std::string path = dir_.write("t.kcf", bytes);
    cache_on on;
    dm_kcf_file table(path);
    std::vector<int32_t> v(rows);
    table.read_int32_run(0, 0, 10, v.data(), nullptr);  // fills block 0
    const std::shared_ptr<dm_kcf_column_copy> copy = copy_of(path, 0);
    EXPECT_EQ(copy->filled_block_num(), 1u);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    // The last block lies beyond the new end: its fill reads zeros, fails, and leaves the block
    // empty, for this reader and the next alike.
    for (int pass = 0; pass < 2; ++pass) {
        const std::string failure =
            failure_of([&] { table.read_int32_run(0, rows - 10, 10, v.data(), nullptr); });
        EXPECT_EQ(failure.rfind("DM_RPC_FILEPATH_IS_INVALID", 0), 0u) << failure;
    }
    EXPECT_EQ(copy->filled_block_num(), 1u);
}

}  // namespace
