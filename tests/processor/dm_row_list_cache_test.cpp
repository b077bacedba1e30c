// Row lists kept in memory: the cache's bound and order of eviction, entries found only under the
// conditions they were kept with, and proxy row lists served from it against lists computed
// afresh (without the cache) on random tables under random sequences of replaced conditions,
// windows included; nothing reaches the store on the way; a list computed while the conditions
// change is never found again under the new ones.
#include "qel/dm/processor/dm_row_list_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_row_buffers.h"
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/processor/sorter/dm_sorter.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using namespace processor;
using manager = persistent::dm_persistent_data_manager;
using rows_t = std::vector<size_t>;

dm_shared_rows list_of_length(size_t n) {
    return std::make_shared<rows_t>(n, size_t{7});
}

// Restores the cache's default (off and empty) whatever a test did.
class cache_guard {
  public:
    ~cache_guard() { row_list_cache::set_max_bytes(0); }
};

TEST(dm_row_list_cache, keeps_lists_within_its_bound_least_recently_used_out_first) {
    cache_guard guard;
    row_list_cache::set_max_bytes(0);
    row_list_cache::insert("off", list_of_length(1));
    EXPECT_EQ(row_list_cache::find("off"), nullptr) << "a bound of 0 keeps nothing";

    // Room for two lists of 1000 positions, not three.
    row_list_cache::set_max_bytes(2 * (1000 * sizeof(size_t) + 512));
    row_list_cache::insert("a", list_of_length(1000));
    row_list_cache::insert("b", list_of_length(1000));
    ASSERT_NE(row_list_cache::find("a"), nullptr);  // a is now the most recently used
    row_list_cache::insert("c", list_of_length(1000));
    EXPECT_NE(row_list_cache::find("a"), nullptr);
    EXPECT_EQ(row_list_cache::find("b"), nullptr);
    EXPECT_NE(row_list_cache::find("c"), nullptr);
    EXPECT_EQ(row_list_cache::stats().entries, 2u);
    EXPECT_GE(row_list_cache::stats().evictions, 1u);
    EXPECT_LE(row_list_cache::stats().bytes, row_list_cache::max_bytes());

    // A list larger than the whole bound is not kept, and evicts nothing.
    row_list_cache::insert("huge", list_of_length(100000));
    EXPECT_EQ(row_list_cache::find("huge"), nullptr);
    EXPECT_NE(row_list_cache::find("a"), nullptr);

    // The same key again replaces its list.
    auto replacement = std::make_shared<rows_t>(rows_t{1, 2, 3});
    row_list_cache::insert("a", replacement);
    EXPECT_EQ(row_list_cache::find("a"), replacement);

    // A reader keeps its list after the cache let go of it.
    dm_shared_rows held = row_list_cache::find("c");
    row_list_cache::set_max_bytes(0);
    EXPECT_EQ(row_list_cache::stats().entries, 0u);
    EXPECT_EQ(held->size(), 1000u);
}

// An owner keeps its last lists only; a dropped list that no reader holds becomes a spare buffer,
// one that a reader holds stays intact with the reader.
TEST(dm_row_list_cache, owners_keep_their_last_lists_and_dropped_lists_are_reused) {
    cache_guard guard;
    row_buffers::clear();
    row_list_cache::set_max_bytes(uint64_t{64} << 20);
    const size_t cap = row_list_cache::owner_max_entries;
    for (size_t i = 0; i <= cap; ++i) {
        row_list_cache::insert("p-" + std::to_string(i), list_of_length(1000 + i), nullptr, "p");
    }
    row_list_cache::insert("q-0", list_of_length(10), nullptr, "q");
    row_list_cache::insert("none", list_of_length(10));
    EXPECT_EQ(row_list_cache::find("p-0"), nullptr) << "the owner's oldest list goes";
    for (size_t i = 1; i <= cap; ++i)
        EXPECT_NE(row_list_cache::find("p-" + std::to_string(i)), nullptr);
    EXPECT_NE(row_list_cache::find("q-0"), nullptr) << "other owners keep theirs";
    EXPECT_NE(row_list_cache::find("none"), nullptr);
    // p-0's buffer is spare now: a list of up to its capacity takes it.
    EXPECT_GE(row_buffers::kept_bytes(), 1000 * sizeof(size_t));
    std::vector<size_t> reused = row_buffers::take(1000);
    EXPECT_GE(reused.capacity(), 1000u);
    EXPECT_TRUE(reused.empty());

    // A list a reader still holds is not made spare when the owner drops it.
    dm_shared_rows held = row_list_cache::find("p-1");
    const rows_t before = *held;
    row_list_cache::insert("p-extra", list_of_length(5), nullptr, "p");
    EXPECT_EQ(row_list_cache::find("p-1"), nullptr);
    EXPECT_EQ(row_buffers::kept_bytes(), 0u);
    EXPECT_EQ(*held, before);

    // A list kept again under its key counts as the owner's latest: the next one drops the
    // oldest other list, not it.
    row_list_cache::clear();
    for (size_t i = 0; i < cap; ++i) {
        row_list_cache::insert("r-" + std::to_string(i), list_of_length(3), nullptr, "r");
    }
    row_list_cache::insert("r-0", list_of_length(4), nullptr, "r");
    row_list_cache::insert("r-new", list_of_length(3), nullptr, "r");
    EXPECT_NE(row_list_cache::find("r-0"), nullptr);
    EXPECT_EQ(row_list_cache::find("r-1"), nullptr);
    EXPECT_EQ(row_list_cache::stats().entries, cap);
    row_buffers::clear();
}

TEST(dm_row_list_cache, keys_tell_every_part_of_the_basis_apart) {
    const persistent::dm_row_list_basis basis{{"p", 20, "x"}, {"q", 10, "y"}};
    const std::vector<std::pair<std::string, persistent::dm_row_list_basis>> others = {
        {"p", {{"p", 20, "x"}}},
        {"p", {{"p", 20, "x"}, {"q", 20, "y"}}},
        {"p", {{"p", 20, "x"}, {"q", 10, "y2"}}},
        {"p", {{"p", 20, "x"}, {"r", 10, "y"}}},
        {"p", {{"q", 10, "y"}, {"p", 20, "x"}}},
        {"p", {{"p", 20, "x10;1:y"}}},  // texts that spell the next entry's fields
        {"p2", basis},
    };
    const std::string key = row_list_cache::make_key("p", basis);
    EXPECT_EQ(key, row_list_cache::make_key("p", persistent::dm_row_list_basis(basis)));
    for (const auto& [proxy, other] : others) {
        EXPECT_NE(key, row_list_cache::make_key(proxy, other)) << other.size();
    }
}

// Entries kept with their conditions are found only by a lookup presenting equal ones, whatever
// the key (one key stands here for keys whose digests of different texts agree); a count alone is
// found by the count lookup only, and never replaces the list of the same conditions.
TEST(dm_row_list_cache, an_entry_kept_with_conditions_is_found_only_with_equal_ones) {
    cache_guard guard;
    row_list_cache::set_max_bytes(uint64_t{1} << 20);
    using basis_t = persistent::dm_row_list_basis;
    const basis_t kept{{"p", 30, "{\"rows\":[1,2,3]}"}, {"q", 30, "{}"}};
    const auto list = std::make_shared<rows_t>(rows_t{4, 5});
    row_list_cache::insert("k", list, std::make_shared<basis_t>(kept));
    struct lookup {
        const char* what;
        std::optional<basis_t> conditions;  // none: a lookup without conditions
        bool found;
    };
    const std::vector<lookup> lookups = {
        {"equal conditions", kept, true},
        {"no conditions", std::nullopt, false},
        {"another text", basis_t{{"p", 30, "{\"rows\":[1,2,4]}"}, {"q", 30, "{}"}}, false},
        {"another proxy", basis_t{{"p", 30, "{\"rows\":[1,2,3]}"}, {"r", 30, "{}"}}, false},
        {"another kind", basis_t{{"p", 30, "{\"rows\":[1,2,3]}"}, {"q", 20, "{}"}}, false},
        {"fewer", basis_t{{"p", 30, "{\"rows\":[1,2,3]}"}}, false},
        {"none", basis_t{}, false},
    };
    for (const lookup& l : lookups) {
        SCOPED_TRACE(l.what);
        const basis_t* c = l.conditions ? &*l.conditions : nullptr;
        EXPECT_EQ(row_list_cache::find("k", c), l.found ? list : nullptr);
        EXPECT_EQ(row_list_cache::find_count("k", c),
                  l.found ? std::optional<uint64_t>(2) : std::nullopt);
    }
    // A count of the same conditions leaves the list; one of others replaces it.
    row_list_cache::insert_count("k", 9, std::make_shared<basis_t>(kept));
    EXPECT_EQ(row_list_cache::find("k", &kept), list);
    const basis_t other{{"p", 30, "{}"}};
    row_list_cache::insert_count("k", 9, std::make_shared<basis_t>(other));
    EXPECT_EQ(row_list_cache::find("k", &kept), nullptr);
    EXPECT_EQ(row_list_cache::find("k", &other), nullptr) << "only a count is kept";
    EXPECT_EQ(row_list_cache::find_count("k", &other), std::optional<uint64_t>(9));
    EXPECT_EQ(row_list_cache::find_count("k", &kept), std::nullopt);
}

// --- proxy row lists served from memory ------------------------------------------------------

constexpr size_t k_rows = 3000;

template <typename T>
void replace_with(const std::string& proxy, int64_t kind, std::vector<std::unique_ptr<T>> list) {
    std::vector<const dm_condition*> raw;
    for (const auto& c : list) raw.push_back(c.get());
    replace_conditions(proxy, kind, raw);
}

class dm_row_list_cache_rows : public ::testing::Test {
  protected:
    void SetUp() override {
        manager::initialize(db_);
        std::vector<int32_t> n(k_rows), c(k_rows);
        std::vector<double> r(k_rows);
        for (size_t i = 0; i < k_rows; ++i) {
            n[i] = random_() % 40 == 0 ? std::numeric_limits<int32_t>::min()
                                       : static_cast<int32_t>(random_() % 50);
            r[i] = random_() % 30 == 0 ? std::numeric_limits<double>::infinity()
                                       : static_cast<double>(random_() % 1000) / 10.0;
            c[i] = static_cast<int32_t>(random_() % 4);
        }
        const std::string path = dir_.write(
            "t.kcf",
            make_kcf_file(
                {{"n", 2, n, {}, {}}, {"r", 3, {}, r, {}}, {"c", 1, c, {}, {"w", "x", "y", "z"}}}));
        manager::store_table_data("table-1", path, persistent::DM_DATASOURCE_TYPE_KCF, true);
        manager::store_table_data_proxy("s", "client", "table-1", root_);
        manager::store_child_proxy("s", "client", root_, child_);
        manager::store_child_proxy("s", "client", child_, leaf_);
    }

    std::unique_ptr<filter::dm_filter_condition> random_filter() {
        using namespace filter;
        const int64_t v = static_cast<int64_t>(random_() % 50);
        switch (random_() % 5) {
            case 0:
                return std::make_unique<dm_gteq>(size_t{0}, v);
            case 1:
                return std::make_unique<dm_lt>(size_t{0}, v);
            case 2:
                return std::make_unique<dm_gt>(size_t{1}, static_cast<double>(v) * 2.0);
            case 3:
                return std::make_unique<dm_noteq>(size_t{2}, std::string(1, "wxyz"[v % 4]));
            default:
                return std::make_unique<dm_eq>(size_t{2}, std::string(1, "wxyz"[v % 4]));
        }
    }
    std::unique_ptr<sorter::dm_sort_condition> random_key() {
        const size_t column = random_() % 3;
        if (random_() % 2 == 0) return std::make_unique<sorter::dm_asc>(column);
        return std::make_unique<sorter::dm_dsc>(column);
    }

    // Replaces one proxy's filters or sort keys at random (sometimes by none).
    void change_something() {
        const std::string& proxy =
            *std::vector<const std::string*>{&root_, &child_, &leaf_}.at(random_() % 3);
        const size_t count = random_() % 3;
        if (random_() % 3 == 0) {
            std::vector<std::unique_ptr<sorter::dm_sort_condition>> keys;
            for (size_t i = 0; i < count; ++i) keys.push_back(random_key());
            replace_with(proxy, persistent::DM_CONDITION_TYPE_SORT, std::move(keys));
        } else {
            std::vector<std::unique_ptr<filter::dm_filter_condition>> filters;
            for (size_t i = 0; i < count; ++i) filters.push_back(random_filter());
            replace_with(proxy, persistent::DM_CONDITION_TYPE_FILTER, std::move(filters));
        }
    }

    // The list computed afresh by the engines from the conditions up the tree, bypassing every
    // copy kept in memory or in the store.
    rows_t fresh(const std::string& proxy) {
        filter::dm_filter_condition_list filters;
        sorter::dm_sort_condition_list keys;
        load_filter_conditions(proxy, filters);
        load_sort_conditions(proxy, keys);
        rows_t rows;
        filter::dm_filter(proxy).filter(filters, rows);
        if (!keys.empty()) sorter::dm_sorter(proxy).sort(keys, rows);
        return rows;
    }

    cache_guard guard_;
    std::mt19937 random_{20261218};
    dm_test_temp_dir dir_;
    std::string db_ = dir_.file("persistent_data.db");
    std::string root_, child_, leaf_;
};

TEST_F(dm_row_list_cache_rows, lists_windows_and_counts_from_memory_equal_fresh_ones) {
    for (const uint64_t bound : {uint64_t{64} << 20, uint64_t{40000}}) {
        SCOPED_TRACE(bound);
        row_list_cache::set_max_bytes(bound);
        for (int step = 0; step < 120; ++step) {
            SCOPED_TRACE(step);
            change_something();
            for (const std::string* proxy : {&root_, &child_, &leaf_}) {
                const rows_t expected = fresh(*proxy);
                for (int read = 0; read < 2; ++read) {  // the second read finds it kept
                    rows_t rows;
                    get_all_proxy_rows(*proxy, rows);
                    ASSERT_EQ(rows, expected);
                    EXPECT_EQ(get_proxy_row_count(*proxy), expected.size());
                    const size_t start = random_() % (expected.size() + 2);
                    dm_result_range range;
                    range.set_start_row_seq(start);
                    range.set_max_row_num(5);
                    rows_t window, expected_window;
                    get_proxy_rows(*proxy, range, window);
                    apply_window(expected, range, expected_window);
                    EXPECT_EQ(window, expected_window);
                    EXPECT_EQ(*get_shared_proxy_rows(*proxy), expected);
                }
            }
        }
        // With the cache on, the store is never written on the way to an answer.
        EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM proxy_index_tbl"), 0);
        EXPECT_LE(row_list_cache::stats().bytes, bound);
    }
    EXPECT_GT(row_list_cache::stats().hits, 0u);
    EXPECT_GT(row_list_cache::stats().evictions, 0u) << "the small bound evicts";
}

// A child without conditions of its own shows its parent's list: one list serves both (computed
// once), and it follows the parent's changes. A child that has a table of its own under the same
// parent reads other rows under the same conditions and never gets the parent's list.
TEST_F(dm_row_list_cache_rows, children_without_conditions_share_their_parents_list) {
    using namespace filter;
    row_list_cache::set_max_bytes(uint64_t{64} << 20);
    std::vector<int32_t> n(k_rows), c(k_rows);
    std::vector<double> r(k_rows);
    for (size_t i = 0; i < k_rows; ++i) {
        n[i] = static_cast<int32_t>(49 - i % 50);  // other values than the root table's
        r[i] = static_cast<double>(i);
        c[i] = static_cast<int32_t>(i % 4);
    }
    const std::string path = dir_.write(
        "u.kcf",
        make_kcf_file(
            {{"n", 2, n, {}, {}}, {"r", 3, {}, r, {}}, {"c", 1, c, {}, {"w", "x", "y", "z"}}}));
    manager::store_table_data("table-2", path, persistent::DM_DATASOURCE_TYPE_KCF, true);
    std::string own_table;
    manager::store_table_data_proxy("s", "client", "table-2", root_, own_table);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        std::vector<std::unique_ptr<dm_filter_condition>> filters;
        filters.push_back(std::make_unique<dm_lt>(size_t{0}, int64_t{10 + which * 7}));
        replace_with(root_, persistent::DM_CONDITION_TYPE_FILTER, std::move(filters));
        const uint64_t hits = row_list_cache::stats().hits;
        for (const std::string* proxy : {&leaf_, &child_, &root_}) {
            rows_t rows;
            get_all_proxy_rows(*proxy, rows);
            EXPECT_EQ(rows, fresh(*proxy));
        }
        // The leaf computed the list; the child and the root found it.
        EXPECT_EQ(row_list_cache::stats().hits, hits + 2);
        rows_t rows;
        get_all_proxy_rows(own_table, rows);
        EXPECT_EQ(rows, fresh(own_table));
        EXPECT_NE(rows, fresh(root_));
    }
}

// A reader computes while another thread keeps replacing the child's filter: every answer is the
// list of one of the two filters, and once the changes stop only the final filter's list is
// served (a list computed from replaced conditions is never found under the new ones).
TEST_F(dm_row_list_cache_rows,
       a_list_computed_while_conditions_change_is_never_served_for_new_ones) {
    using namespace filter;
    row_list_cache::set_max_bytes(uint64_t{64} << 20);
    auto filters = [](int which) {
        std::vector<std::unique_ptr<dm_filter_condition>> out;
        if (which == 0) {
            out.push_back(std::make_unique<dm_lt>(size_t{0}, int64_t{20}));
        } else {
            out.push_back(std::make_unique<dm_gteq>(size_t{0}, int64_t{20}));
        }
        return out;
    };
    rows_t expected[2];
    for (int which : {0, 1}) {
        replace_with(child_, persistent::DM_CONDITION_TYPE_FILTER, filters(which));
        expected[which] = fresh(leaf_);
    }
    ASSERT_NE(expected[0], expected[1]);
    row_list_cache::clear();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const std::string* proxy : {&leaf_, &child_}) {
                rows_t rows;
                get_all_proxy_rows(*proxy, rows);
                if (*proxy == leaf_ && rows != expected[0] && rows != expected[1]) ++wrong;
            }
        }
    });
    constexpr int k_flips = 200;
    for (int flip = 1; flip <= k_flips; ++flip) {
        replace_with(child_, persistent::DM_CONDITION_TYPE_FILTER, filters(flip % 2));
        std::this_thread::yield();
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    rows_t rows;
    get_all_proxy_rows(leaf_, rows);
    EXPECT_EQ(rows, expected[k_flips % 2]);
}

}  // namespace
}  // namespace qel::dm::test
