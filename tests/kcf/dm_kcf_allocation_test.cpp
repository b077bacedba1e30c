// What a column file may make the reader allocate: headers and dictionaries that announce more
// entries than their file holds fail before memory is spent on the announced counts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

// Bytes allocated through operator new while counting is on, and their peak.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};

void note_allocation(void* p) {
    if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
    const int64_t now = g_current += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void note_release(void* p) {
    if (p == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
    g_current -= static_cast<int64_t>(malloc_usable_size(p));
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    note_release(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    note_release(p);
    std::free(p);
}

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::test::dm_kcf_test_bytes;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;

// The peak of bytes allocated while opening the file and reading its category column 0 (when it
// has one), and the failure.
std::pair<int64_t, std::string> open_and_read(const std::string& path) {
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    const std::string failure = failure_of([&] {
        dm_kcf_file file(path);
        if (file.get_column_num() > 0 && file.get_column_type(0) == qel::dm::table::category_t) {
            file.get_category_num(0);
        }
    });
    g_counting = false;
    return {g_peak.load(), failure};
}

TEST(dm_kcf_allocation, announced_counts_cost_nothing_before_their_bytes_are_read) {
    dm_test_temp_dir dir;
    constexpr int32_t columns = 2000000;
    struct announce_case {
        const char* name;
        std::string bytes;
    };
    // 2,000,000 integer columns whose type codes are there (8 MB) but whose names are not.
    dm_kcf_test_bytes many_columns;
    many_columns.i32(columns).i32(0);
    for (int32_t i = 0; i < columns; ++i) many_columns.i32(2);
    many_columns.text(std::string(columns + 16, 'x'));  // no name terminator anywhere
    // One category column, no rows, a dictionary that announces a third of the file's bytes in
    // entries and holds one.
    dm_kcf_test_bytes big_dictionary;
    big_dictionary.i32(1).i32(0).i32(1).text("c\n").row_format_word();
    const std::string padding(9000000, 'x');
    big_dictionary.text(std::to_string(padding.size() / 3) + "\n0,a\n").text(padding);
    for (const announce_case& c : {announce_case{"columns", many_columns.str()},
                                   announce_case{"dictionary", big_dictionary.str()}}) {
        const std::string path = dir.write(std::string(c.name) + ".kcf", c.bytes);
        const auto [peak, failure] = open_and_read(path);
        EXPECT_EQ(failure.rfind("DM_RPC_FILEPATH_IS_INVALID", 0), 0u) << c.name << ": " << failure;
        // The bytes read, a few times over at most (3x for the columns); never the announced
        // entries (32 bytes of text object each) up front.
        EXPECT_LT(peak, static_cast<int64_t>(c.bytes.size()) * 4) << c.name;
    }
}

}  // namespace
