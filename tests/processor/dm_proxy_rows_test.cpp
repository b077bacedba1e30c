// Proxy row lists: conditions collected up the proxy tree, the cached list and its invalidation,
// windows, positions, and two processes racing on one proxy tree (a list computed from replaced
// conditions must never stay cached).
//
// The race's helper processes are this test program itself, started with --gtest_filter on the
// dm_proxy_rows_child test and --dm_role=...; without those arguments that test skips.
#include "qel/dm/processor/dm_proxy_rows.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_log_capture.h"
#include "support/dm_test_child_arguments.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using namespace std::chrono_literals;
using namespace processor;
using manager = persistent::dm_persistent_data_manager;
using rows_t = std::vector<size_t>;
constexpr size_t k_unset = std::numeric_limits<size_t>::max();

dm_result_range window(size_t start, size_t max) {
    dm_result_range range;
    if (start != k_unset) range.set_start_row_seq(start);
    if (max != k_unset) range.set_max_row_num(max);
    return range;
}

// Replaces the proxy's conditions of one kind by `conditions` (owned here).
template <typename T>
void replace(const std::string& proxy, int64_t kind, std::vector<std::unique_ptr<T>> conditions) {
    std::vector<const dm_condition*> raw;
    for (const auto& c : conditions) raw.push_back(c.get());
    qel::dm::processor::replace_conditions(proxy, kind, raw);
}

template <typename T, typename... Args>
std::vector<std::unique_ptr<T>> list_of(std::unique_ptr<T> first, Args... rest) {
    std::vector<std::unique_ptr<T>> out;
    out.push_back(std::move(first));
    (out.push_back(std::move(rest)), ...);
    return out;
}

int64_t cached_lists(const std::string& db) {
    return query_int(db, "SELECT COUNT(*) FROM proxy_index_tbl");
}

bool cached(const std::string& proxy, rows_t& rows) {
    return manager::load_proxy_index(proxy, rows);
}

class dm_proxy_rows_test : public ::testing::Test {
  protected:
    void SetUp() override {
        manager::initialize(db_);
        // n: 5 3 8 1 9 2; r: 0.5 2.5 1.5 missing 0.5 3.5; c: b a c a b c
        const double inf = std::numeric_limits<double>::infinity();
        const std::string path =
            dir_.write("t.kcf", make_kcf_file({{"n", 2, {5, 3, 8, 1, 9, 2}, {}, {}},
                                               {"r", 3, {}, {0.5, 2.5, 1.5, inf, 0.5, 3.5}, {}},
                                               {"c", 1, {1, 0, 2, 0, 1, 2}, {}, {"a", "b", "c"}}}));
        manager::store_table_data(table_, path, persistent::DM_DATASOURCE_TYPE_KCF, true);
        manager::store_table_data_proxy("s", "client", table_, root_);
        manager::store_child_proxy("s", "client", root_, child_);
        manager::store_child_proxy("s", "client", child_, grandchild_);
    }

    rows_t all(const std::string& proxy) {
        rows_t rows;
        get_all_proxy_rows(proxy, rows);
        return rows;
    }

    dm_test_temp_dir dir_;
    std::string db_ = dir_.file("persistent_data.db");
    std::string table_ = "table-1";
    std::string root_, child_, grandchild_;
};

TEST_F(dm_proxy_rows_test, without_conditions_every_position_and_nothing_stored) {
    struct window_case {
        size_t start, max;
        rows_t expected;
    };
    const window_case cases[] = {
        {k_unset, k_unset, {0, 1, 2, 3, 4, 5}},
        {2, k_unset, {2, 3, 4, 5}},
        {3, 2, {3, 4}},
        {5, 10, {5}},
        {6, k_unset, {}},
        {0, 0, {}},
        {k_unset - 1, k_unset - 1, {}},  // huge start and count: nothing made for them
        {1, k_unset - 1, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "," << c.max);
        for (const std::string& proxy : {root_, grandchild_}) {
            rows_t rows{99};
            get_proxy_rows(proxy, window(c.start, c.max), rows);
            EXPECT_EQ(rows, c.expected);
        }
    }
    EXPECT_EQ(get_proxy_row_count(grandchild_), 6u);
    EXPECT_EQ(cached_lists(db_), 0);
}

TEST_F(dm_proxy_rows_test, apply_window_clamps_to_the_list) {
    const rows_t list{10, 11, 12, 13};
    struct window_case {
        size_t start, max;
        rows_t expected;
    };
    const window_case cases[] = {
        {3, 2, {13}}, {4, k_unset, {}},     {k_unset, k_unset, list},   {k_unset, 2, {10, 11}},
        {1, 0, {}},   {k_unset - 5, 3, {}}, {2, k_unset - 1, {12, 13}},
    };
    for (const auto& c : cases) {
        rows_t out{7};
        apply_window(list, window(c.start, c.max), out);
        EXPECT_EQ(out, c.expected) << c.start << "," << c.max;
    }
}

TEST_F(dm_proxy_rows_test, child_inherits_parent_filter_and_stores_under_its_own_id) {
    using namespace filter;
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_or>(
                list_of<dm_filter_condition>(std::make_unique<dm_eq>(size_t{0}, int64_t{8}),
                                             std::make_unique<dm_eq>(size_t{0}, int64_t{2})))));
    EXPECT_EQ(all(child_), (rows_t{2, 5}));
    rows_t stored;
    ASSERT_TRUE(cached(child_, stored));
    EXPECT_EQ(stored, (rows_t{2, 5}));
    EXPECT_EQ(get_proxy_row_count(child_), 2u);

    // The cached list is what is served: a window reads it.
    rows_t rows;
    get_proxy_rows(child_, window(1, 5), rows);
    EXPECT_EQ(rows, (rows_t{5}));

    // Replacing the parent's filter deletes the child's list; the next one is recomputed.
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_gteq>(size_t{0}, int64_t{5})));
    EXPECT_FALSE(cached(child_, stored));
    EXPECT_FALSE(cached(grandchild_, stored));
    EXPECT_EQ(all(grandchild_), (rows_t{0, 2, 4}));
    EXPECT_EQ(all(child_), (rows_t{0, 2, 4}));

    // A child's own filter narrows the inherited one.
    replace(child_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_eq>(size_t{2}, std::string("b"))));
    EXPECT_EQ(all(grandchild_), (rows_t{0, 4}));
    EXPECT_EQ(all(root_), (rows_t{0, 2, 4}));

    filter::dm_filter_condition_list filters;
    load_filter_conditions(grandchild_, filters);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0]->type_id(), 20);  // the nearest proxy's first
    EXPECT_EQ(filters[1]->type_id(), 41);
}

// Requests that need one list at the same time wait for the first to compute and store it
// instead of each computing it (the views linked to one proxy all ask at once).
TEST_F(dm_proxy_rows_test, a_list_needed_by_many_threads_at_once_is_computed_once) {
    using namespace filter;
    dm_log_capture log;
    replace(child_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_gteq>(size_t{0}, int64_t{3})));
    std::vector<rows_t> seen(6);
    std::vector<std::thread> threads;
    for (rows_t& rows : seen) {
        threads.emplace_back([&] { get_all_proxy_rows(child_, rows); });
    }
    for (auto& t : threads) t.join();
    for (const rows_t& rows : seen) EXPECT_EQ(rows, (rows_t{0, 1, 2, 4}));
    const std::string text = log.text();
    size_t computed = 0;
    for (size_t at = text.find(" filter="); at != std::string::npos;
         at = text.find(" filter=", at + 1)) {
        ++computed;
    }
    EXPECT_EQ(computed, 1u) << text;
}

TEST_F(dm_proxy_rows_test, own_sort_keys_take_precedence_over_inherited_ones) {
    using namespace sorter;
    replace(root_, persistent::DM_CONDITION_TYPE_SORT,
            list_of<dm_sort_condition>(std::make_unique<dm_asc>(size_t{0})));
    EXPECT_EQ(all(root_), (rows_t{3, 5, 1, 0, 2, 4}));
    // The child orders by c descending, ties by the parent's n ascending.
    replace(child_, persistent::DM_CONDITION_TYPE_SORT,
            list_of<dm_sort_condition>(std::make_unique<dm_dsc>(size_t{2})));
    EXPECT_EQ(all(child_), (rows_t{5, 2, 0, 4, 3, 1}));
    sorter::dm_sort_condition_list keys;
    load_sort_conditions(grandchild_, keys);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]->type_id(), 201);
    EXPECT_EQ(keys[1]->type_id(), 200);
    // Clearing the child's keys leaves the inherited order.
    replace<dm_sort_condition>(child_, persistent::DM_CONDITION_TYPE_SORT, {});
    EXPECT_EQ(all(grandchild_), (rows_t{3, 5, 1, 0, 2, 4}));
}

TEST_F(dm_proxy_rows_test, positions_map_through_the_row_list_and_beyond_it_fail) {
    using namespace sorter;
    replace(root_, persistent::DM_CONDITION_TYPE_SORT,
            list_of<dm_sort_condition>(std::make_unique<dm_dsc>(size_t{0})));
    rows_t rows{42};
    proxy_positions_to_rows(root_, {0, 5, 0, 2}, rows);
    EXPECT_EQ(rows, (rows_t{42, 4, 3, 4, 0}));
    for (size_t bad : {size_t{6}, k_unset}) {
        rows_t untouched{1};
        EXPECT_EQ(failure_of([&] {
                      proxy_positions_to_rows(root_, {1, bad}, untouched);
                  }),
                  "DM_RPC_ROW_INDEX_IS_INVALID row index=" + std::to_string(bad));
        EXPECT_EQ(untouched, rows_t{1});
    }
}

TEST_F(dm_proxy_rows_test, a_list_of_replaced_conditions_is_not_stored) {
    using namespace filter;
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_gt>(size_t{0}, int64_t{4})));
    persistent::dm_row_list_basis basis;
    manager::load_row_list_basis(child_, basis);
    ASSERT_EQ(basis.size(), 1u);
    EXPECT_EQ(basis[0].proxy_id, root_);

    // The parent's conditions change after the basis was read: the store refuses the list.
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_gt>(size_t{0}, int64_t{1})));
    EXPECT_FALSE(manager::store_proxy_index_if_unchanged(child_, {0, 2, 4}, basis));
    rows_t stored;
    EXPECT_FALSE(cached(child_, stored));

    // With the basis read again it is stored.
    manager::load_row_list_basis(child_, basis);
    EXPECT_TRUE(manager::store_proxy_index_if_unchanged(child_, {0, 1, 2, 4, 5}, basis));
    EXPECT_TRUE(cached(child_, stored));

    // A deleted proxy gets no list.
    manager::load_row_list_basis(grandchild_, basis);
    std::vector<std::string> deleted;
    manager::delete_proxy(grandchild_, deleted);
    EXPECT_FALSE(manager::store_proxy_index_if_unchanged(grandchild_, {1}, basis));
    EXPECT_EQ(
        query_int(db_, "SELECT COUNT(*) FROM proxy_index_tbl WHERE proxy_id='" + grandchild_ + "'"),
        0);
}

TEST_F(dm_proxy_rows_test, failures_store_nothing) {
    using namespace filter;
    // A regex on an integer column fails in the filter engine.
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_regex>(size_t{0}, std::string("x"))));
    EXPECT_EQ(failure_of([&] { all(child_); }).rfind("DM_RPC_FILTER_FAILED_EXECUTION", 0), 0u);
    EXPECT_EQ(cached_lists(db_), 0);
    // A table unregistered under a live proxy.
    replace<dm_filter_condition>(root_, persistent::DM_CONDITION_TYPE_FILTER, {});
    manager::delete_table_data(table_);
    EXPECT_EQ(failure_of([&] { all(child_); }), "DM_RPC_TABLE_ID_IS_INVALID table_id=" + table_);
}

// Runs f on a thread with a small stack: a walk that recursed once per tree level would not fit.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto* task = new std::function<void()>(f);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      std::unique_ptr<std::function<void()>> own(
                          static_cast<std::function<void()>*>(arg));
                      (*own)();
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(dm_proxy_rows_test, deep_trees_are_walked_without_recursion) {
    using namespace filter;
    constexpr int k_depth = 4000;
    std::vector<std::string> chain{child_};
    for (int i = 0; i < k_depth; ++i) {
        std::string next;
        manager::store_child_proxy("s", "client", chain.back(), next);
        chain.push_back(next);
    }
    replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
            list_of<dm_filter_condition>(std::make_unique<dm_lt>(size_t{0}, int64_t{4})));
    rows_t leaf_rows;
    std::vector<std::string> descendants;
    on_small_stack([&] {
        get_all_proxy_rows(chain.back(), leaf_rows);
        manager::load_proxy_descendant_proxy_ids(root_, descendants);
        // Replacing the root's filter invalidates the whole chain in one transaction.
        replace(root_, persistent::DM_CONDITION_TYPE_FILTER,
                list_of<dm_filter_condition>(std::make_unique<dm_lt>(size_t{0}, int64_t{3})));
    });
    EXPECT_EQ(leaf_rows, (rows_t{1, 3, 5}));
    ASSERT_EQ(descendants.size(), k_depth + 2u);  // the chain and grandchild_, depth-first
    EXPECT_EQ(descendants[0], child_);
    EXPECT_EQ(descendants[1], grandchild_);
    EXPECT_EQ(descendants[2], chain[1]);
    EXPECT_EQ(descendants.back(), chain.back());
    EXPECT_EQ(cached_lists(db_), 0);
    EXPECT_EQ(all(chain.back()), (rows_t{3, 5}));
}

// --- two processes racing on one proxy tree
// -------------------------------------------------------

constexpr int k_race_rounds = 60;
constexpr int32_t k_race_rows = 200000;

using qel::dm::test::child_arguments;

// The two filter sets the writer alternates between, and the rows each keeps (n = row % 100).
std::vector<std::unique_ptr<filter::dm_filter_condition>> race_filters(int which) {
    using namespace filter;
    if (which == 0) {
        return list_of<dm_filter_condition>(std::make_unique<dm_gteq>(size_t{0}, int64_t{10}),
                                            std::make_unique<dm_lt>(size_t{0}, int64_t{20}));
    }
    return list_of<dm_filter_condition>(std::make_unique<dm_gteq>(size_t{0}, int64_t{50}));
}
rows_t race_expected(int which) {
    rows_t rows;
    for (int32_t r = 0; r < k_race_rows; ++r) {
        const int32_t n = r % 100;
        if (which == 0 ? (n >= 10 && n < 20) : n >= 50) rows.push_back(static_cast<size_t>(r));
    }
    return rows;
}

// Flips the root's filters; after each flip, any list cached for the root or the child must be
// that of the current filters. Prints the number of stale lists it saw.
void run_flipper(const std::map<std::string, std::string>& args) {
    manager::initialize(args.at("db"));
    const rows_t expected[2] = {race_expected(0), race_expected(1)};
    int stale = 0;
    for (int round = 1; round <= k_race_rounds; ++round) {
        const int which = round % 2;
        replace(args.at("root"), persistent::DM_CONDITION_TYPE_FILTER, race_filters(which));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
        for (const std::string& proxy : {args.at("root"), args.at("child")}) {
            rows_t rows;
            if (cached(proxy, rows) && rows != expected[which]) ++stale;
        }
    }
    std::ofstream(args.at("done")) << "done";
    std::ofstream(args.at("out")) << stale;
}

// Computes the child's and the root's lists until the flipper is done; every answer must be the
// list of one of the two complete filter sets. Prints the number of other answers.
void run_reader(const std::map<std::string, std::string>& args) {
    manager::initialize(args.at("db"));
    if (args.count("cache") != 0) row_list_cache::set_max_bytes(std::stoull(args.at("cache")));
    const rows_t expected[2] = {race_expected(0), race_expected(1)};
    int wrong = 0;
    while (!std::filesystem::exists(args.at("done"))) {
        for (const std::string& proxy : {args.at("child"), args.at("root")}) {
            rows_t rows;
            get_all_proxy_rows(proxy, rows);
            if (rows != expected[0] && rows != expected[1]) ++wrong;
        }
    }
    // Once the flips are over, only the list of the final filters may be served.
    for (const std::string& proxy : {args.at("child"), args.at("root")}) {
        rows_t rows;
        get_all_proxy_rows(proxy, rows);
        if (rows != expected[k_race_rounds % 2]) ++wrong;
    }
    std::ofstream(args.at("out")) << wrong;
}

TEST(dm_proxy_rows_child, run) {
    const auto args = child_arguments();
    if (args.count("role") == 0) GTEST_SKIP() << "helper of the multi-process tests";
    if (args.at("role") == "flipper") {
        run_flipper(args);
    } else if (args.at("role") == "reader") {
        run_reader(args);
    } else {
        FAIL() << "unknown role";
    }
}

// Another process flips the filters while this one reads; the reader keeps its lists in the
// store (reader_cache 0) or in its memory cache.
void race(uint64_t reader_cache) {
    dm_test_temp_dir dir;
    const std::string db = dir.file("persistent_data.db");
    manager::initialize(db);
    std::vector<int32_t> n(k_race_rows);
    for (int32_t r = 0; r < k_race_rows; ++r) n[r] = r % 100;
    const std::string path = dir.write("race.kcf", make_kcf_file({{"n", 2, n, {}, {}}}));
    manager::store_table_data("race-table", path, persistent::DM_DATASOURCE_TYPE_KCF, true);
    std::string root, child;
    manager::store_table_data_proxy("s", "c", "race-table", root);
    manager::store_child_proxy("s", "c", root, child);
    replace(root, persistent::DM_CONDITION_TYPE_FILTER, race_filters(0));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto start = [&](const std::string& role) {
        platform::dm_process process;
        platform::dm_process::options options;
        options.stdout_path = dir.file(role + ".stdout");
        options.stderr_path = dir.file(role + ".stderr");
        int error = 0;
        EXPECT_TRUE(
            process.start(self,
                          {"--gtest_filter=dm_proxy_rows_child.run", "--dm_role=" + role,
                           "--dm_db=" + db, "--dm_root=" + root, "--dm_child=" + child,
                           "--dm_done=" + dir.file("done"), "--dm_out=" + dir.file(role + ".out"),
                           "--dm_cache=" + std::to_string(role == "reader" ? reader_cache : 0)},
                          options, error))
            << error;
        return process;
    };
    platform::dm_process reader = start("reader");
    platform::dm_process flipper = start("flipper");
    EXPECT_EQ(flipper.wait_for(300s), std::optional<int>(0));
    EXPECT_EQ(reader.wait_for(300s), std::optional<int>(0));
    auto read = [&](const std::string& name) {
        std::ifstream in(dir.file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read("flipper.out"), "0") << read("flipper.stdout");
    EXPECT_EQ(read("reader.out"), "0") << read("reader.stdout");
    // Whatever stayed cached is the list of the final filters.
    const rows_t expected = race_expected(k_race_rounds % 2);
    for (const std::string& proxy : {root, child}) {
        rows_t rows;
        if (cached(proxy, rows)) {
            EXPECT_EQ(rows, expected);
        }
        get_all_proxy_rows(proxy, rows);
        EXPECT_EQ(rows, expected);
    }
}

TEST(dm_proxy_rows_race, replaced_conditions_never_leave_a_stale_list) {
    race(0);
}

TEST(dm_proxy_rows_race, a_reader_keeping_lists_in_memory_never_serves_replaced_conditions) {
    race(uint64_t{64} << 20);
}

}  // namespace
}  // namespace qel::dm::test
