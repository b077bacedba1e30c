// The proxy trees: storing, walking up and down, and deleting proxies, sessions and clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "support/dm_log_capture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using namespace qel::dm::test;
using manager = dm_persistent_data_manager;
using ids = std::vector<std::string>;

// Adds two tables to the fresh store: "T", on which root() puts its proxies, and "D", which the
// tests use for proxies that have both a parent and a table of their own.
class dm_persistent_proxy_test : public dm_persistent_fixture {
  protected:
    // The base SetUp has to run first, because it initializes the manager that the two calls below
    // write through.
    void SetUp() override {
        dm_persistent_fixture::SetUp();
        manager::store_table_data("T", "file:///t.kcf", 10, true);
        manager::store_table_data("D", "file:///d.kcf", 10, false);
    }

    // The id argument goes both ways: a non-empty id is stored as given, and an empty one is
    // replaced by a generated id.
    std::string root(const std::string& id, const std::string& session = "s") {
        std::string proxy = id;
        manager::store_table_data_proxy(session, "c", "T", proxy);
        return proxy;
    }
    // The proxy gets no table of its own, so its table is found by walking up. An empty parent
    // makes it a root, and a parent that is not in the store is accepted too; the walk tests rely
    // on both.
    std::string child(const std::string& id, const std::string& parent,
                      const std::string& session = "s", const std::string& client = "c") {
        std::string proxy = id;
        manager::store_child_proxy(session, client, parent, proxy);
        return proxy;
    }
    // Gives the proxy a condition and a cached row list, so deletions can be checked.
    void decorate(const std::string& id) {
        // Leaves exactly one row in condition_tbl and one in proxy_index_tbl for the proxy, which
        // is what the deletion tests count.
        qel::dm::processor::store_condition(id, 10, qel::dm::processor::sorter::dm_asc(size_t{0}));
        manager::store_proxy_index(id, {1, 2});
    }
};

// Stores a proxy in each form: a root with a generated id, a root with a given id, one with both
// parent and table, and a child without a table.
TEST_F(dm_persistent_proxy_test, store_forms_and_ids) {
    std::string fresh;
    manager::store_table_data_proxy("s", "c", "T", fresh);
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(root("given"), "given");
    std::string derived = "derived";
    // The form with five arguments takes the parent before the id, so this row names "given" as
    // parent as well as table "D".
    manager::store_table_data_proxy("s", "c", "D", "given", derived);
    EXPECT_EQ(child("kid", "given"), "kid");
    // Prints a row as proxy:client:session:parent:table, with N for NULL, so "kid:c:s:given:N" is
    // a child with no table. The length filter leaves out the generated id, which has 36
    // characters and differs on each run.
    EXPECT_EQ(query_text(path_,
                         "SELECT group_concat(proxy_id || ':' || client_id || ':' || "
                         "session_id || ':' || ifnull(parent_proxy_id, 'N') || ':' || "
                         "ifnull(table_id, 'N'), ';') FROM (SELECT * FROM proxy_tbl WHERE "
                         "length(proxy_id) < 36 ORDER BY proxy_id)"),
              "derived:c:s:given:D;given:c:s:N:T;kid:c:s:given:N");
    EXPECT_TRUE(manager::has_proxy("kid"));
    EXPECT_FALSE(manager::has_proxy("nobody"));
}

// An empty session id must be refused before anything is written and before an id is generated.
TEST_F(dm_persistent_proxy_test, empty_session_is_refused_by_every_store_form) {
    struct form_case {
        const char* log_line;
        std::function<void(std::string&)> store;
    };
    // The last case goes through store_proxy_on(), yet expects the log line of
    // store_table_data_proxy: with a table as its ref id, the refusal comes from that form.
    const form_case cases[] = {
        {"dm_persistent_data_manager::store_table_data_proxy: (session_id.size() == 0)",
         [](std::string& id) { manager::store_table_data_proxy("", "c", "T", id); }},
        {"dm_persistent_data_manager::store_table_data_proxy: (session_id.size() == 0)",
         [](std::string& id) { manager::store_table_data_proxy("", "c", "T", "p", id); }},
        {"dm_persistent_data_manager::store_child_proxy: (session_id.size() == 0)",
         [](std::string& id) { manager::store_child_proxy("", "c", "p", id); }},
        {"dm_persistent_data_manager::store_table_data_proxy: (session_id.size() == 0)",
         [](std::string& id) { manager::store_proxy_on("", "c", "T", id); }},
    };
    for (const form_case& c : cases) {
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        dm_log_capture log;
        std::string id;
        auto e = capture_dm_exception([&] { c.store(id); });
        EXPECT_EQ(e.last_code(), "DM_SYS_SESSION_ID_IS_INVALID");
        EXPECT_EQ(e.messages().back(), "");
        EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
        EXPECT_TRUE(id.empty());
    }
    EXPECT_EQ(count("proxy_tbl"), 0);
}

// A proxy on a ref id: a root on a table, a child of a proxy (a table id first), or nothing.
TEST_F(dm_persistent_proxy_test, a_proxy_on_a_ref_id) {
    // "T" is a table id, so the first proxy becomes a root on it. The second call passes the first
    // proxy's id and gets a child.
    std::string on_table, on_proxy, on_nothing;
    EXPECT_TRUE(manager::store_proxy_on("s", "c", "T", on_table));
    EXPECT_TRUE(manager::store_proxy_on("s", "c", on_table, on_proxy));
    // An unknown ref id is reported by the return value, not by an exception, and the id stays
    // empty.
    EXPECT_FALSE(manager::store_proxy_on("s", "c", "ghost", on_nothing));
    EXPECT_TRUE(on_nothing.empty());
    std::string table, parent;
    EXPECT_TRUE(manager::load_proxy_table_id(on_table, table));
    EXPECT_EQ(table, "T");
    EXPECT_TRUE(manager::load_proxy_parent_proxy_id(on_proxy, parent));
    EXPECT_EQ(parent, on_table);
    // Only the two successful calls left a row.
    EXPECT_EQ(count("proxy_tbl"), 2);
}

// A proxy made while the clean-up of a deleted session removes its unviewed derived tables
// either keeps the table (made first) or is not made at all: no proxy names a removed table.
TEST_F(dm_persistent_proxy_test, a_proxy_and_a_clean_up_racing_leave_no_proxy_on_a_removed_table) {
    constexpr int rounds = 500;
    std::vector<std::string> tables(rounds);
    for (int round = 0; round < rounds; ++round) {
        // Each table belongs to a session of its own, so the clean-up of round i concerns only
        // tables[i]. The vector is filled before the thread starts and only read afterwards, so it
        // needs no lock.
        manager::register_derived_table("file:///d/" + std::to_string(round) + ".kcf",
                                        "gone" + std::to_string(round), tables[round]);
    }
    // Both sides start each round together, spinning until the other is ready.
    std::atomic<int> maker_round{-1}, cleaner_round{-1};
    // Both counters start at -1, so neither side can pass round 0 before the other has arrived
    // there.
    std::thread maker([&] {
        for (int round = 0; round < rounds; ++round) {
            // Each side announces its round before it waits for the other. With the order
            // reversed, both would wait forever.
            maker_round.store(round);
            while (cleaner_round.load() < round) std::this_thread::yield();
            std::string proxy;
            // The result is ignored, because making the proxy and refusing it are both right
            // answers to the race.
            manager::store_proxy_on("s", "c", tables[round], proxy);
        }
    });
    for (int round = 0; round < rounds; ++round) {
        cleaner_round.store(round);
        while (maker_round.load() < round) std::this_thread::yield();
        std::vector<std::string> removed, urls;
        manager::delete_session_derived_tables("gone" + std::to_string(round), removed, urls);
    }
    // The count below is only final once the maker has stored its last proxy.
    maker.join();
    EXPECT_EQ(count("proxy_tbl",
                    "table_id IS NOT NULL AND table_id NOT IN (SELECT table_id "
                    "FROM table_tbl)"),
              0);
}

// The second call uses the same id with another session. A count of 1 alone would also fit a
// replaced row, so the second count checks that the session "other" did not get in.
TEST_F(dm_persistent_proxy_test, duplicate_proxy_id_fails_and_stores_nothing) {
    root("p");
    auto e = capture_dm_exception([&] { root("p", "other"); });
    EXPECT_EQ(e.last_code(), "DM_DB_FAILED_EXECUTING_REQUEST");
    EXPECT_EQ(e.messages().back(), "insert db");
    EXPECT_EQ(count("proxy_tbl"), 1);
    EXPECT_EQ(count("proxy_tbl", "session_id = 'other'"), 0);
}

// A known proxy without a parent or table gives false and clears the output, while an unknown
// proxy raises an exception.
TEST_F(dm_persistent_proxy_test, parent_and_table_lookups) {
    root("P");
    child("Q", "P");
    // Starts non-empty so that the clearing can be seen.
    std::string parent = "x";
    EXPECT_FALSE(manager::load_proxy_parent_proxy_id("P", parent));
    EXPECT_TRUE(parent.empty());
    EXPECT_TRUE(manager::load_proxy_parent_proxy_id("Q", parent));
    EXPECT_EQ(parent, "P");

    std::string table = "x";
    EXPECT_TRUE(manager::load_proxy_table_id("P", table));
    EXPECT_EQ(table, "T");
    // The variable still holds "T" from the lookup before, so the empty check below proves that a
    // false result clears it.
    EXPECT_FALSE(manager::load_proxy_table_id("Q", table));
    EXPECT_TRUE(table.empty());

    struct unknown_case {
        std::function<void()> run;
        const char* code;
        const char* log_line;
    };
    const unknown_case cases[] = {
        {[] {
             std::string out;
             manager::load_proxy_parent_proxy_id("ghost", out);
         },
         "DM_RPC_PROXY_HAS_NO_PARENT", "load_proxy_parent_proxy_id(ghost)"},
        {[] {
             std::string out;
             manager::load_proxy_table_id("ghost", out);
         },
         "DM_RPC_PROXY_HAS_NO_TABLE", "load_proxy_table_id() failed (proxy_id: ghost)"},
    };
    for (const unknown_case& c : cases) {
        dm_log_capture log;
        // Both lookups carry the id that was asked for as the last message, but each has its own
        // error code.
        auto e = capture_dm_exception(c.run);
        EXPECT_EQ(e.last_code(), c.code);
        EXPECT_EQ(e.messages().back(), "ghost");
        EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
    }
}

// Builds the chain P, Q, R, V, W from the top down. The nearest table on the way up wins: R passes
// Q and finds T at P, while W stops at V and gets D. The root walk ignores tables and reaches P
// from all of them.
TEST_F(dm_persistent_proxy_test, table_of_a_proxy_and_root_walks) {
    root("P");
    child("Q", "P");
    child("R", "Q");
    std::string derived = "V";
    manager::store_table_data_proxy("s", "c", "D", "R", derived);
    child("W", "V");

    struct walk_case {
        const char* proxy;
        const char* table;
        const char* root;
    };
    for (const walk_case& c : {walk_case{"P", "T", "P"}, walk_case{"R", "T", "P"},
                               walk_case{"V", "D", "P"}, walk_case{"W", "D", "P"}}) {
        std::string table, top;
        manager::load_table_id_of_proxy(c.proxy, table);
        manager::load_root_proxy_id(c.proxy, top);
        EXPECT_EQ(table, c.table) << c.proxy;
        EXPECT_EQ(top, c.root) << c.proxy;
    }
}

// Walks that cannot finish: one runs out of parents without meeting a table, the other meets a
// parent id that has no row.
TEST_F(dm_persistent_proxy_test, walk_failures) {
    child("lonely", "");          // a root without a table
    child("orphan", "vanished");  // its parent is not in the store
    {
        dm_log_capture log;
        std::string table;
        // The proxy itself is the top of its tree, so there is nowhere further to look, and the
        // message names the proxy that was asked for.
        auto e = capture_dm_exception([&] { manager::load_table_id_of_proxy("lonely", table); });
        EXPECT_EQ(e.last_code(), "DM_SYS_UNKNOWN_ERROR");
        EXPECT_EQ(e.messages().back(), "fail to get table_id: proxy_id=lonely");
        EXPECT_TRUE(log.has("error", "fail to get table_id: proxy_id=lonely"));
    }
    {
        std::string table;
        // The walk steps from "orphan" to "vanished" and fails there, so the message names the
        // missing parent and not the starting proxy.
        auto e = capture_dm_exception([&] { manager::load_table_id_of_proxy("orphan", table); });
        EXPECT_EQ(e.last_code(), "DM_RPC_PROXY_HAS_NO_TABLE");
        EXPECT_EQ(e.messages().back(), "vanished");
    }
    {
        dm_log_capture log;
        std::string top;
        auto e = capture_dm_exception([&] { manager::load_root_proxy_id("orphan", top); });
        EXPECT_EQ(e.last_code(), "DM_RPC_PROXY_HAS_NO_PARENT");
        EXPECT_EQ(e.messages().back(), "vanished");
        // The failure is logged once for the missing parent and once for the requested proxy, and
        // both lines must end in this same text.
        const std::string text = e.what();
        EXPECT_TRUE(
            log.has("error", "dm_persistent_data_manager::load_root_proxy_id(vanished):" + text));
        EXPECT_TRUE(
            log.has("error", "dm_persistent_data_manager::load_root_proxy_id(orphan):" + text));
    }
}

// A has the children B and D, and below B hang C and then E. Depth first means that the whole
// branch B, C, E comes before D.
TEST_F(dm_persistent_proxy_test, descendants_depth_first) {
    root("A");
    child("B", "A");
    child("C", "B");
    child("D", "A");
    child("E", "C");
    ids children;
    manager::load_child_proxy_ids("A", children);
    EXPECT_EQ(children, (ids{"B", "D"}));
    // The descendants are appended, so what the caller already had in the list stays in front.
    ids all = {"kept"};
    manager::load_proxy_descendant_proxy_ids("A", all);
    EXPECT_EQ(all, (ids{"kept", "B", "C", "E", "D"}));
    ids none;
    manager::load_proxy_descendant_proxy_ids("E", none);
    EXPECT_TRUE(none.empty());
}

// Deleting Q takes R below it along and leaves P above it alone, together with P's condition and
// row list.
TEST_F(dm_persistent_proxy_test, delete_middle_of_a_chain) {
    root("P");
    child("Q", "P");
    child("R", "Q");
    for (const char* id : {"P", "Q", "R"}) decorate(id);
    // An empty value is enough, since only the presence of the row is checked after the delete.
    qel::dm::util::dm_assoc_data property;
    manager::store_cell_property_data("Q", "col", 1, "color", *property.get_root());

    dm_log_capture log;
    ids deleted;
    manager::delete_proxy("Q", deleted);
    // The list names the descendants only; Q itself is gone but is not in it.
    EXPECT_EQ(deleted, ids{"R"});
    EXPECT_FALSE(manager::has_proxy("Q"));
    EXPECT_FALSE(manager::has_proxy("R"));
    EXPECT_TRUE(manager::has_proxy("P"));
    // One row in total and one for P: together they show that the rows of both Q and R were
    // removed and P's was not.
    EXPECT_EQ(count("condition_tbl"), 1);
    EXPECT_EQ(count("condition_tbl", "proxy_id = 'P'"), 1);
    EXPECT_EQ(count("proxy_index_tbl"), 1);
    EXPECT_EQ(count("proxy_index_tbl", "proxy_id = 'P'"), 1);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'Q'"), 1);  // cell properties stay
    EXPECT_TRUE(log.has("trace", "dm_persistent_data_manager::delete_proxy(Q)"));
    EXPECT_TRUE(log.has("trace", "proxy R is deleted"));
    EXPECT_TRUE(log.has("trace", "proxy Q is deleted"));

    // Deleting a proxy that no longer exists is not an error: it gives an empty list and leaves a
    // trace line.
    dm_log_capture again_log;
    ids again;
    manager::delete_proxy("Q", again);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(again_log.has("trace", "proxy Q has been deleted"));
}

// Only "root" belongs to s1, but its child goes with it although it is in session s2.
TEST_F(dm_persistent_proxy_test, delete_session_lists_descendants_reached_from_it) {
    root("root", "s1");
    child("kid", "root", "s2");
    // Unlike the descendant lookup, this call drops what the list held before.
    ids deleted = {"stale"};
    manager::delete_session_proxies("s1", deleted);
    EXPECT_EQ(deleted, ids{"kid"});
    EXPECT_EQ(count("proxy_tbl"), 0);
}

// b and c are in the session and also lie below a, so they can be reached in more than one way. Of
// the six proxies only "keep" stays: y belongs to another session but hangs below z.
TEST_F(dm_persistent_proxy_test, delete_session_removes_every_proxy_of_the_session_once) {
    root("a", "s");
    child("b", "a", "s");
    child("c", "b", "s");
    root("z", "s");
    child("y", "z", "other");
    root("keep", "other");
    ids deleted;
    manager::delete_session_proxies("s", deleted);
    ids sorted = deleted;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, an id listed twice would stand next to itself.
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "y"), deleted.end());
    EXPECT_EQ(count("proxy_tbl"), 1);
    EXPECT_TRUE(manager::has_proxy("keep"));
}

// b is reached both as a proxy of client c and as a child of a. x and solo share client c2, but
// only x lies below a proxy of c, so only solo stays.
TEST_F(dm_persistent_proxy_test, delete_client_proxies) {
    root("a");
    child("b", "a", "s", "c");
    child("x", "a", "s", "c2");  // another client's child of a's tree goes with it
    child("solo", "", "s", "c2");
    manager::delete_client_proxies("c");
    EXPECT_EQ(count("proxy_tbl"), 1);
    EXPECT_TRUE(manager::has_proxy("solo"));
}

// ---- large and deep trees ----------------------------------------------------------------------

// Proxies "n1".."n<count>" of session "s", client "c", inserted in one statement: a chain
// (n<i> the parent of n<i+1>) or a flat tree (all children of "n0").
void make_tree(const std::string& path, int count, bool chain) {
    // In a chain x = 1 gives the parent 'n0' and x = 2 gives 'n1'. The statement does not insert
    // "n0" itself, so the caller stores it.
    const std::string parent = chain ? "'n' || (x - 1)" : "'n0'";
    ASSERT_EQ(
        exec_sql(path,
                 "INSERT INTO proxy_tbl(proxy_id,client_id,session_id,parent_proxy_id) "
                 "WITH RECURSIVE seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq "
                 "WHERE x < " +
                     std::to_string(count) + ") SELECT 'n' || x,'c','s'," + parent + " FROM seq"),
        SQLITE_OK);
}

// Both ends are included: numbered(99991, 100000) gives 10 ids.
ids numbered(int from, int to) {
    ids out;
    for (int i = from; i <= to; ++i) out.push_back("n" + std::to_string(i));
    return out;
}

// A walk or delete that used one call frame for each level would need 100,000 of them here.
TEST_F(dm_persistent_proxy_test, deep_chain_is_walked_and_deleted_without_recursion) {
    constexpr int depth = 100000;
    root("n0");
    make_tree(path_, depth, true);
    // The rows sit at the top, in the middle and at the bottom, so a delete that stopped part of
    // the way down would leave some behind.
    decorate("n0");
    decorate("n50000");
    decorate("n100000");

    std::string top;
    manager::load_root_proxy_id("n100000", top);
    EXPECT_EQ(top, "n0");
    ids below;
    manager::load_proxy_descendant_proxy_ids("n99990", below);
    EXPECT_EQ(below, numbered(99991, depth));
    // Clears the row lists from n1 downwards, which are those of n50000 and n100000. The proxies
    // themselves stay, as the delete below still lists them all.
    manager::delete_proxy_index_tree("n1", 100);
    EXPECT_EQ(count("proxy_index_tbl"), 1);  // n0's own list stays

    ids deleted;
    manager::delete_proxy("n0", deleted);
    // The order runs from the top down, and n0 is missing because a deleted proxy does not list
    // itself.
    EXPECT_EQ(deleted, numbered(1, depth));
    EXPECT_EQ(count("proxy_tbl"), 0);
    EXPECT_EQ(count("condition_tbl"), 0);
    EXPECT_EQ(count("proxy_index_tbl"), 0);
}

// The opposite shape to the deep chain: one level with 100,000 siblings, then a client whose
// proxies are spread over many small trees.
TEST_F(dm_persistent_proxy_test, flat_tree_and_a_client_of_many_proxies_are_deleted) {
    constexpr int width = 100000;
    root("n0");
    make_tree(path_, width, false);
    ids deleted;
    manager::delete_proxy("n0", deleted);
    // The children come in the order they were stored. In text order n10 would come before n2.
    EXPECT_EQ(deleted, numbered(1, width));
    EXPECT_EQ(count("proxy_tbl"), 0);

    // A client's many roots and their children, among another client's proxies.
    ASSERT_EQ(exec_sql(path_,
                       "INSERT INTO proxy_tbl(proxy_id,client_id,session_id,parent_proxy_id) "
                       "WITH RECURSIVE seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq "
                       "WHERE x < 15000) SELECT 'r' || x,'gone','s',NULL FROM seq UNION ALL "
                       "SELECT 'k' || x,'gone','s','r' || x FROM seq UNION ALL SELECT 'o' "
                       "|| x,'stays','s',NULL FROM seq"),
              SQLITE_OK);
    // Removes 15,000 roots and their 15,000 children, 30,000 rows of the 45,000 inserted.
    manager::delete_client_proxies("gone");
    EXPECT_EQ(count("proxy_tbl"), 15000);
    EXPECT_EQ(count("proxy_tbl", "client_id = 'stays'"), 15000);
}

// A literal recursive reading of the delete rules, on a copy of the tree in memory.
struct reference_tree {
    std::vector<std::pair<std::string, std::string>> rows;  // (id, parent) in store order
    // A delete only takes ids out of this set; rows keeps its entries, so the store order of the
    // remaining proxies does not change.
    std::set<std::string> alive;

    // A child is listed before its own descendants, and siblings follow in store order. The
    // starting id is never listed, and an id that is already gone does nothing. Each call scans
    // all rows, which is fine for the few hundred used here.
    void delete_proxy(const std::string& id, ids& out) {
        if (alive.count(id) == 0) return;
        for (const auto& [child, parent] : rows) {
            if (parent == id && alive.count(child) != 0) {
                out.push_back(child);
                delete_proxy(child, out);
            }
        }
        alive.erase(id);
    }
};

TEST_F(dm_persistent_proxy_test, random_trees_delete_like_the_recursive_rules) {
    // The fixed seed gives the same trees on each run, so a failing round can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        // Empties the table through a second connection, so that each round starts without the
        // previous round's proxies.
        exec_sql(path_, "DELETE FROM proxy_tbl");
        reference_tree reference;
        // Between 1 and 400 proxies.
        const int n = 1 + static_cast<int>(rng() % 400);
        std::vector<std::string> made;
        for (int i = 0; i < n; ++i) {
            // Ids in random text order, so that store order and id order differ.
            const std::string id = std::to_string(rng() % 1000000) + "_" + std::to_string(i);
            // About a third of the proxies fall into session "t", without regard to their parent,
            // so a tree usually mixes both sessions.
            const std::string session = rng() % 3 == 0 ? "t" : "s";
            std::string parent;
            // The parent is picked among the proxies made before, so no loop can arise. The first
            // proxy, and about one in five of the later ones, becomes a root.
            if (!made.empty() && rng() % 5 != 0) parent = made[rng() % made.size()];
            if (parent.empty()) {
                root(id, session);
            } else {
                child(id, parent, session);
            }
            reference.rows.emplace_back(id, parent);
            reference.alive.insert(id);
            made.push_back(id);
        }
        const std::string target = made[rng() % made.size()];
        ids expected, actual;
        reference.delete_proxy(target, expected);
        manager::delete_proxy(target, actual);
        // Compares the order as well as the content of the two lists.
        ASSERT_EQ(actual, expected) << round;

        // A session: its proxies in id order, each listing what it still reached.
        std::set<std::string> session_targets;
        // Looks at what is left after the first delete. The sessions are read from the database,
        // because the reference keeps only ids and parents.
        for (const auto& row : reference.rows) {
            if (reference.alive.count(row.first) != 0 &&
                query_text(path_, "SELECT session_id FROM proxy_tbl WHERE proxy_id = '" +
                                      row.first + "'") == "t") {
                session_targets.insert(row.first);
            }
        }
        ids expected_session;
        std::set<std::string> listed;
        // The order of the targets matters for the result. If a session proxy p has a child c in
        // the same session, c is listed when p sorts first; when c sorts first it is deleted as a
        // target of its own and never listed.
        for (const std::string& t : session_targets) {
            ids removed;
            reference.delete_proxy(t, removed);
            for (const std::string& id : removed) {
                if (listed.insert(id).second) expected_session.push_back(id);
            }
        }
        ids actual_session;
        manager::delete_session_proxies("t", actual_session);
        ASSERT_EQ(actual_session, expected_session) << round;
        // Catches rows that the manager left behind or removed in excess without listing them.
        ASSERT_EQ(count("proxy_tbl"), static_cast<int64_t>(reference.alive.size())) << round;
    }
}

// Holds only if the delete lets other requests in between its steps, instead of keeping them
// waiting until the whole tree is gone.
TEST_F(dm_persistent_proxy_test, other_requests_are_answered_while_a_big_tree_is_deleted) {
    root("n0");
    make_tree(path_, 100000, true);
    // Lies outside the tree that is deleted, so it must be found at any moment.
    root("other", "elsewhere");
    std::atomic<bool> done{false};
    std::thread deleter([&] {
        ids deleted;
        manager::delete_proxy("n0", deleted);
        // Set only after delete_proxy() has returned, which ends the polling loop below.
        done = true;
    });
    // A request answered while the tree is half gone was answered during the delete.
    bool answered_during_delete = false;
    while (!done) {
        // n0 present while n100000 is missing is the half-way state. It can be seen because the
        // delete works from the deepest proxies up and n0 goes last.
        if (manager::has_proxy("other") && manager::has_proxy("n0") &&
            !manager::has_proxy("n100000")) {
            answered_during_delete = true;
        }
    }
    // The thread must be joined before the count, and before the variables it refers to go out of
    // scope.
    deleter.join();
    EXPECT_TRUE(answered_during_delete);
    EXPECT_EQ(count("proxy_tbl"), 1);
}

// A loop of parents (a damaged file) ends the walks instead of running forever.
TEST_F(dm_persistent_proxy_test, loop_of_parents_ends_the_walks) {
    // The parent "b" is not in the store yet at this point; the next call closes the loop.
    child("a", "b");
    child("b", "a");
    std::string top;
    // There is no top to find in a loop, so the walk has to notice it and give up with an error.
    auto e = capture_dm_exception([&] { manager::load_root_proxy_id("a", top); });
    EXPECT_EQ(e.last_code(), "DM_SYS_UNKNOWN_ERROR");
    std::string table;  // neither has a table of its own
    EXPECT_EQ(
        capture_dm_exception([&] { manager::load_table_id_of_proxy("a", table); }).last_code(),
        "DM_SYS_UNKNOWN_ERROR");
    ids below;
    manager::load_proxy_descendant_proxy_ids("a", below);
    // Below a comes b, whose child is a again. The starting proxy is not listed a second time.
    EXPECT_EQ(below, (ids{"b"}));
    ids deleted;
    manager::delete_proxy("a", deleted);
    // The delete also ends, and it removes both members of the loop.
    EXPECT_EQ(count("proxy_tbl"), 0);
}

}  // namespace
