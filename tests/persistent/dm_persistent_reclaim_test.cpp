// What the store gives back: the proxies of an earlier run deleted at start (and only they), and
// the pages of deleted rows returned to the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_sqldb.h"

namespace qel::dm::test {
namespace {

using persistent::dm_persistent_data_manager;

class dm_persistent_reclaim_test : public dm_persistent_fixture {};

TEST_F(dm_persistent_reclaim_test, earlier_run_proxies_go_and_everything_else_stays) {
    dm_persistent_data_manager::store_table_data("t", "file:///data/t.kcf", 10, true);
    // Deep and wide: a chain of 1500 and 1500 roots with a child each, over several batches.
    std::string parent;
    dm_persistent_data_manager::store_table_data_proxy("s", "c1", "t", parent);
    for (int i = 0; i < 1500; ++i) {
        std::string child;
        dm_persistent_data_manager::store_child_proxy("s", "c1", parent, child);
        parent = child;
        std::string root;
        dm_persistent_data_manager::store_table_data_proxy("s2", "c2", "t", root);
        std::string leaf;
        dm_persistent_data_manager::store_child_proxy("s2", "c2", root, leaf);
    }
    dm_persistent_data_manager::store_condition(parent, persistent::DM_CONDITION_TYPE_FILTER,
                                                "{}\n");
    dm_persistent_data_manager::store_proxy_index(parent, std::vector<size_t>(100000, 7));
    util::dm_assoc_data assoc;
    std::string assoc_id;
    dm_persistent_data_manager::store_assoc_data(*assoc.get_root(), assoc_id);
    dm_persistent_data_manager::store_cell_property_data(parent, "n", 0, "color",
                                                         *assoc.get_root());
    // Left of proxies gone before, and a loop of parents in a damaged file.
    ASSERT_EQ(exec_sql(path_,
                       "INSERT INTO condition_tbl VALUES ('gone', 20, '{}');"
                       "INSERT INTO proxy_index_tbl VALUES ('gone', 20, 0, x'');"
                       "INSERT INTO proxy_tbl VALUES ('a', 'c3', 's3', 'b', NULL);"
                       "INSERT INTO proxy_tbl VALUES ('b', 'c3', 's3', 'a', NULL);"),
              SQLITE_OK);
    ASSERT_EQ(count("proxy_tbl"), 4503);

    EXPECT_EQ(dm_persistent_data_manager::delete_earlier_run_proxies(), 4503u);

    for (const char* table : {"proxy_tbl", "condition_tbl", "proxy_index_tbl"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    EXPECT_EQ(count("table_tbl"), 1);
    EXPECT_EQ(count("assoc_tbl"), 1);
    EXPECT_EQ(count("cell_property_tbl"), 1);
    EXPECT_EQ(count("dm_version_tbl"), 2);
    // The row list's pages went back to the file system, and the log was emptied.
    EXPECT_EQ(query_int(path_, "PRAGMA freelist_count"), 0);
    EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
    EXPECT_EQ(query_text(path_, "PRAGMA integrity_check"), "ok");
    // An empty store has nothing to delete.
    EXPECT_EQ(dm_persistent_data_manager::delete_earlier_run_proxies(), 0u);
}

// A new store can give pages back; one made without it keeps its mode (a VACUUM by hand converts
// it) and is still cleaned up.
TEST_F(dm_persistent_reclaim_test, new_stores_vacuum_incrementally_and_old_ones_keep_their_mode) {
    EXPECT_EQ(query_int(path_, "PRAGMA auto_vacuum"), 2);

    const std::string old_path = dir_.file("old.db");
    ASSERT_EQ(exec_sql(old_path, "PRAGMA page_size=65536; CREATE TABLE x (y);"), SQLITE_OK);
    dm_persistent_data_manager::initialize(old_path);
    EXPECT_EQ(query_int(old_path, "PRAGMA auto_vacuum"), 0);
    std::string proxy;
    dm_persistent_data_manager::store_table_data_proxy("s", "c", "t", proxy);
    dm_persistent_data_manager::store_proxy_index(proxy, std::vector<size_t>(100000, 7));
    EXPECT_EQ(dm_persistent_data_manager::delete_earlier_run_proxies(), 1u);
    EXPECT_EQ(query_int(old_path, "SELECT COUNT(*) FROM proxy_index_tbl"), 0);
    EXPECT_GT(query_int(old_path, "PRAGMA freelist_count"), 0);
}

// A large deletion while serving gives its pages back as well.
TEST_F(dm_persistent_reclaim_test, deleting_a_large_tree_gives_its_pages_back) {
    std::string root;
    dm_persistent_data_manager::store_table_data_proxy("s", "c", "t", root);
    std::string child;
    for (int i = 0; i < 1200; ++i) {
        child.clear();
        dm_persistent_data_manager::store_child_proxy("s", "c", root, child);
    }
    dm_persistent_data_manager::store_proxy_index(child, std::vector<size_t>(100000, 7));
    dm_persistent_data_manager::delete_client_proxies("c");
    EXPECT_EQ(count("proxy_tbl"), 0);
    EXPECT_EQ(query_int(path_, "PRAGMA freelist_count"), 0);
}

}  // namespace
}  // namespace qel::dm::test
