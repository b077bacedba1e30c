// dm_byte_lru: eviction takes the least recently used entry first (a find makes an entry the most
// recently used, a peek does not), and the bytes kept follow every push and removal.
#include "qel/dm/util/dm_byte_lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lru = qel::dm::util::dm_byte_lru<int>;

std::vector<std::string> evict_to(lru& kept, uint64_t bound) {
    std::vector<std::string> gone;
    while (auto e = kept.remove_oldest_beyond(bound)) gone.push_back(e->key);
    return gone;
}

TEST(dm_byte_lru_test, evicts_least_recently_used_first_and_counts_bytes) {
    lru kept;
    kept.push("a", 1, 10);
    kept.push("b", 2, 20);
    kept.push("c", 3, 30);
    EXPECT_EQ(kept.bytes(), 60u);
    ASSERT_NE(kept.find("a"), nullptr);  // a is the most recently used now
    ASSERT_NE(kept.peek("b"), nullptr);  // b stays the least recently used
    EXPECT_EQ(kept.peek("b")->value, 2);
    EXPECT_EQ(evict_to(kept, 35), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(kept.bytes(), 10u);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(evict_to(kept, 10).empty());

    const auto removed = kept.remove("a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->value, 1);
    EXPECT_EQ(removed->bytes, 10u);
    EXPECT_FALSE(kept.remove("a").has_value());
    EXPECT_EQ(kept.find("a"), nullptr);
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_EQ(kept.size(), 0u);
}

}  // namespace
