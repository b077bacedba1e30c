// The table registry: records, index arrays, and the register operations.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "support/dm_log_capture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using namespace qel::dm::test;
using manager = dm_persistent_data_manager;

// Checks the registry of tables: what a record holds, how index arrays survive as bytes, and how
// the register calls hand out ids. Registering a known url returns its existing id; a new url gets
// a new record and id, whose form is_uuid recognises. After initialize(path_, true) derived tables
// also get a session record, and the clean-up tests show how those records and the proxies that
// view a table decide what is deleted. SQL on the fixture's path_ reads the tables directly or
// plants a trigger that makes one step fail.
bool is_uuid(const std::string& id) {
    // Static, so the pattern is compiled once. It wants lower-case digits, a 4 at the head of the
    // third group and 8, 9, a or b at the head of the fourth.
    static const std::regex form(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, form);
}

class dm_persistent_tables_test : public dm_persistent_fixture {};

TEST_F(dm_persistent_tables_test, stores_and_loads_table_records) {
    manager::store_table_data("t1", "file:///a.kcf", 11, true);
    manager::store_table_data("t2", "b.kcf", 10, false);
    EXPECT_TRUE(manager::has_table_data("t1"));
    EXPECT_FALSE(manager::has_table_data("t3"));

    std::string url = "unchanged";
    int64_t type = -1;
    bool external = false;
    EXPECT_FALSE(manager::load_table_data("t3", url, type, external));
    EXPECT_EQ(url, "unchanged");
    ASSERT_TRUE(manager::load_table_data("t1", url, type, external));
    EXPECT_EQ(url, "file:///a.kcf");
    EXPECT_EQ(type, 11);
    EXPECT_TRUE(external);
    ASSERT_TRUE(manager::load_table_data("t2", url, type, external));
    EXPECT_FALSE(external);
    // NULL joined to text gives NULL in SQL, so ifnull makes the absent blob visible as N. A table
    // stored without an index has count 0 and no blob, giving 00N.
    EXPECT_EQ(query_text(path_,
                         "SELECT is_external || index_num || ifnull(index_array, 'N') FROM "
                         "table_tbl WHERE table_id = 't2'"),
              "00N");

    std::string id;
    EXPECT_FALSE(manager::load_table_id("c.kcf", id));
    ASSERT_TRUE(manager::load_table_id("b.kcf", id));
    EXPECT_EQ(id, "t2");
    // The id t0 sorts before t2, so the answer t0 shows that the later record wins and not the
    // higher id.
    manager::store_table_data("t0", "b.kcf", 10, false);  // two records with one url: the last
    ASSERT_TRUE(manager::load_table_id("b.kcf", id));
    EXPECT_EQ(id, "t0");

    manager::delete_table_data("t2");
    EXPECT_FALSE(manager::has_table_data("t2"));
    EXPECT_TRUE(manager::has_table_data("t1"));
}

TEST_F(dm_persistent_tables_test, index_arrays_round_trip) {
    // An empty list, a zero, a repeated row, and numbers past 32 bits, which would be cut short if
    // entries were stored in 4 bytes.
    const std::vector<std::vector<size_t>> lists = {
        {}, {0}, {5, 3, 9, 3}, {0xFFFFFFFFFFull, 1ull << 40, 7}};
    for (size_t i = 0; i < lists.size(); ++i) {
        const std::string id = "t" + std::to_string(i);
        manager::store_table_data_with_index(id, "u" + std::to_string(i), lists[i]);
        std::vector<size_t> rows = {42};
        manager::load_table_index(id, rows);
        EXPECT_EQ(rows, lists[i]);
    }
    EXPECT_EQ(query_text(path_, "SELECT hex(index_array) FROM table_tbl WHERE table_id = 't2'"),
              "0500000000000000030000000000000009000000000000000300000000000000");
    // Reads as type 10 followed by is_external 0, values the call with an index fills in by
    // itself.
    EXPECT_EQ(query_text(path_,
                         "SELECT datasource_type || is_external FROM table_tbl WHERE "
                         "table_id = 't1'"),
              "100");
    // A table without an index is no error: count 0 and an absent blob agree in size, and the
    // caller's rows are cleared.
    manager::store_table_data("plain", "p", 10, true);
    std::vector<size_t> rows = {1};
    manager::load_table_index("plain", rows);
    EXPECT_TRUE(rows.empty());
}

TEST_F(dm_persistent_tables_test, index_array_failures) {
    manager::store_table_data_with_index("t", "u", {1, 2});
    struct failure_case {
        const char* name;
        const char* setup;
        const char* table_id;
        const char* code;
        const char* detail;
        const char* log_line;
    };
    // The order matters, as the table is stored once and the updates add up. huge_count changes
    // the count alone and expects a read size of 0 because no_blob has set the array to NULL. Its
    // expected size is 9223372036854775807 * 8, which does not fit into 64 bits, so the check must
    // not work with a wrapped product.
    const failure_case cases[] = {
        {"unknown_table", "", "nope", "DM_RPC_TABLE_ID_IS_INVALID", "table_id=nope",
         "fail to get table_tbl: table_id=nope"},
        {"count_larger_than_blob", "UPDATE table_tbl SET index_num = 3", "t",
         "DM_DB_FAILED_READING_BLOB", "read size=16 expected size=24",
         "blob read error: read size= = 16 / expected size = 24"},
        {"blob_not_whole_entries",
         "UPDATE table_tbl SET index_num = 1, index_array = x'0102030405'", "t",
         "DM_DB_FAILED_READING_BLOB", "read size=5 expected size=8",
         "blob read error: read size= = 5 / expected size = 8"},
        {"no_blob", "UPDATE table_tbl SET index_num = 2, index_array = NULL", "t",
         "DM_DB_FAILED_READING_BLOB", "read size=0 expected size=16",
         "blob read error: read size= = 0 / expected size = 16"},
        {"huge_count", "UPDATE table_tbl SET index_num = 9223372036854775807", "t",
         "DM_DB_FAILED_READING_BLOB", "read size=0 expected size=73786976294838206456",
         "blob read error: read size= = 0 / expected size = 73786976294838206456"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.setup != '\0') {
            ASSERT_EQ(exec_sql(path_, c.setup), 0);
        }
        dm_log_capture log;
        std::vector<size_t> rows = {9};
        auto e = capture_dm_exception([&] { manager::load_table_index(c.table_id, rows); });
        EXPECT_EQ(e.last_code(), c.code);
        EXPECT_EQ(e.messages().back(), c.detail);
        EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
    }
}

TEST_F(dm_persistent_tables_test, register_derived_tables_once_per_url) {
    std::string a, a_again, b, c;
    manager::register_derived_table("file:///out/a.kcf", "", a);
    // The same text brings back the first id and adds no record. With the other spelling and c.kcf
    // the registry ends at 3 records.
    manager::register_derived_table("file:///out/a.kcf", "", a_again);
    manager::register_derived_table("file:///OUT/a.kcf", "", b);  // another spelling, another table
    EXPECT_TRUE(is_uuid(a)) << a;
    EXPECT_EQ(a, a_again);
    EXPECT_NE(a, b);
    manager::register_derived_table_with_index("file:///out/c.kcf", {4, 2}, "", c);
    std::vector<size_t> rows;
    manager::load_table_index(c, rows);
    EXPECT_EQ(rows, (std::vector<size_t>{4, 2}));
    EXPECT_EQ(count("table_tbl"), 3);
    EXPECT_EQ(query_text(path_,
                         "SELECT datasource_type || is_external FROM table_tbl WHERE url = "
                         "'file:///out/a.kcf'"),
              "100");
}

TEST_F(dm_persistent_tables_test, derived_tables_record_the_session_that_made_them) {
    manager::initialize(path_, true);  // derived tables record their session
    std::string plain, with_rows, no_session;
    manager::register_derived_table("file:///d/a.kcf", "s1", plain);
    manager::register_derived_table_with_index("file:///d/b.kcf", {4, 2}, "s2", with_rows);
    manager::register_derived_table("file:///d/c.kcf", "", no_session);
    std::string session;
    ASSERT_TRUE(manager::load_derived_table_session(plain, session));
    EXPECT_EQ(session, "s1");
    ASSERT_TRUE(manager::load_derived_table_session(with_rows, session));
    EXPECT_EQ(session, "s2");
    // An empty session id means that no session record is written, so three tables leave 2
    // records.
    EXPECT_FALSE(manager::load_derived_table_session(no_session, session));
    // A url met again keeps its first record and session.
    std::string again;
    manager::register_derived_table("file:///d/a.kcf", "s3", again);
    EXPECT_EQ(again, plain);
    EXPECT_EQ(count("derived_table_tbl"), 2);
    // The record and the table are one step: a table whose session record cannot be written is
    // not registered either.
    ASSERT_EQ(exec_sql(path_,
                       "CREATE TRIGGER refuse BEFORE INSERT ON derived_table_tbl "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              0);
    std::string refused;
    EXPECT_THROW(manager::register_derived_table("file:///d/e.kcf", "s1", refused),
                 qel::dm::util::dm_exception);
    EXPECT_EQ(count("table_tbl", "url = 'file:///d/e.kcf'"), 0);
}

// Which of a session's derived tables go: those no proxy views; never another session's, never
// a client's table; a record whose table was unregistered meanwhile is dropped without a url.
TEST_F(dm_persistent_tables_test, delete_session_derived_tables_removes_the_unviewed_ones) {
    manager::initialize(path_, true);  // derived tables record their session
    std::string gone, viewed, viewed_by_child, unregistered, other, external;
    manager::register_derived_table("file:///d/gone.kcf", "s1", gone);
    manager::register_derived_table_with_index("file:///d/viewed.kcf", {1}, "s1", viewed);
    manager::register_derived_table("file:///d/child.kcf", "s1", viewed_by_child);
    manager::register_derived_table("file:///d/unregistered.kcf", "s1", unregistered);
    manager::register_derived_table("file:///d/other.kcf", "s2", other);
    manager::store_table_data("ext", "file:///x/ext.kcf", 10, true);
    // Takes the table out of the registry before the clean-up runs, so one of the derived tables
    // made by s1 is no longer known by then.
    manager::delete_table_data(unregistered);
    std::string proxy, root, derived_child;
    // Session s2 views tables that s1 made, which is what keeps them alive when s1 is cleaned up.
    manager::store_table_data_proxy("s2", "c", viewed, proxy);
    manager::store_table_data_proxy("s2", "c", "ext", root);
    // This table is viewed only by a child proxy, whose parent is a proxy of the client's table. A
    // clean-up that looked at top proxies alone would delete it.
    manager::store_table_data_proxy("s2", "c", viewed_by_child, root, derived_child);

    std::vector<std::string> ids, urls;
    manager::delete_session_derived_tables("s1", ids, urls);

    EXPECT_EQ(ids, std::vector<std::string>{gone});
    EXPECT_EQ(urls, std::vector<std::string>{"file:///d/gone.kcf"});
    EXPECT_FALSE(manager::has_table_data(gone));
    // The braced list needs elements of one type, hence std::string around ext.
    for (const std::string& kept : {viewed, viewed_by_child, other, std::string("ext")}) {
        EXPECT_TRUE(manager::has_table_data(kept)) << kept;
    }
    // The kept tables go to the session that views them; the removed and the unregistered ones
    // lose their records.
    EXPECT_EQ(count("derived_table_tbl", "session_id = 's1'"), 0);
    // Three records: other, which s2 made itself, and the two viewed tables handed over from s1.
    EXPECT_EQ(count("derived_table_tbl", "session_id = 's2'"), 3);

    // Once the viewing session is deleted too, its clean-up takes them with its own.
    std::vector<std::string> deleted;
    // The proxies have to go first; as long as they view the tables, the clean-up would keep them.
    manager::delete_session_proxies("s2", deleted);
    ids.clear();
    urls.clear();
    manager::delete_session_derived_tables("s2", ids, urls);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(manager::has_table_data("ext"));
    EXPECT_FALSE(manager::has_table_data(other));
    EXPECT_EQ(count("derived_table_tbl"), 0);
}

// One transaction: a failure part-way (here at the second table, whichever that is) leaves every
// record in place and reports nothing removed.
TEST_F(dm_persistent_tables_test, delete_session_derived_tables_is_all_or_nothing) {
    manager::initialize(path_, true);  // derived tables record their session
    std::string first, second;
    manager::register_derived_table("file:///d/1.kcf", "s1", first);
    manager::register_derived_table("file:///d/2.kcf", "s1", second);
    // The condition is tested before a delete. With 2 records the first delete passes; the second
    // finds 1 left and is refused, so one table has already been handled when the failure comes.
    ASSERT_EQ(
        exec_sql(
            path_,
            "CREATE TRIGGER refuse BEFORE DELETE ON derived_table_tbl WHEN (SELECT COUNT(*) FROM "
            "derived_table_tbl) = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END"),
        0);
    std::vector<std::string> ids, urls;
    EXPECT_THROW(manager::delete_session_derived_tables("s1", ids, urls),
                 qel::dm::util::dm_exception);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(urls.empty());
    EXPECT_TRUE(manager::has_table_data(first));
    EXPECT_TRUE(manager::has_table_data(second));
    EXPECT_EQ(count("derived_table_tbl"), 2);
}

TEST_F(dm_persistent_tables_test, register_external_table_asks_the_detector_only_for_new_urls) {
    int calls = 0;
    // Counts its calls and picks the type by the url: 11 when it contains list, otherwise 10.
    const auto detect = [&calls](const std::string& url) -> int64_t {
        ++calls;
        return url.find("list") != std::string::npos ? 11 : 10;
    };
    std::string first, second, list;
    manager::register_external_table("file:///a.kcf", detect, first);
    manager::register_external_table("file:///a.kcf", detect, second);
    manager::register_external_table("file:///list.kcf", detect, list);
    EXPECT_EQ(first, second);
    // Three registrations but two calls: the second a.kcf is known by its url and needs no
    // detector.
    EXPECT_EQ(calls, 2);
    std::string url;
    int64_t type = 0;
    bool external = false;
    ASSERT_TRUE(manager::load_table_data(list, url, type, external));
    EXPECT_EQ(type, 11);
    EXPECT_TRUE(external);

    // A detector that fails (an unreadable file) registers nothing.
    const auto broken = [](const std::string&) -> int64_t {
        // The exception reaches the caller of the register call as a dm_exception, with neither an
        // id nor a record left behind.
        throw qel::dm::util::dm_exception("DM_RPC_FILEPATH_IS_INVALID", "x");
    };
    std::string none;
    EXPECT_THROW(manager::register_external_table("file:///bad.kcf", broken, none),
                 qel::dm::util::dm_exception);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(count("table_tbl"), 2);
}

TEST_F(dm_persistent_tables_test, register_external_table_uses_the_installed_detector) {
    // The installed detector is shared by all users of the manager, so the test starts by clearing
    // whatever is set and clears its own at the end.
    manager::set_datasource_type_detector({});
    std::string id;
    manager::register_external_table(
        "file:///known.kcf", [](const std::string&) -> int64_t { return 10; }, id);
    std::string known;
    manager::register_external_table("file:///known.kcf", known);  // known: no detector needed
    EXPECT_EQ(known, id);
    // A new url with no detector installed cannot be given a type, and the call fails rather than
    // assume one.
    auto e = capture_dm_exception([] {
        std::string unused;
        manager::register_external_table("file:///new.kcf", unused);
    });
    EXPECT_EQ(e.last_code(), "DM_SYS_UNKNOWN_ERROR");

    manager::set_datasource_type_detector([](const std::string&) -> int64_t { return 11; });
    std::string fresh;
    manager::register_external_table("file:///new.kcf", fresh);
    EXPECT_EQ(
        query_int(path_, "SELECT datasource_type FROM table_tbl WHERE table_id = '" + fresh + "'"),
        11);
    manager::set_datasource_type_detector({});
}

TEST_F(dm_persistent_tables_test, concurrent_threads_register_one_url_once) {
    constexpr int threads = 4;
    std::vector<std::string> ids(threads);
    std::vector<std::thread> workers;
    // A start gate: each thread adds one and spins until all 4 have arrived, so that their first
    // registrations overlap as far as possible.
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. Each thread writes to its own
        // element of ids, which was sized beforehand, so the threads need no lock for it.
        workers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                manager::register_derived_table("file:///shared/" + std::to_string(i) + ".kcf", "",
                                                ids[t]);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(count("table_tbl"), 20);
    // An element is overwritten on each turn, so after the join it holds the id of the last url,
    // 19.kcf, and that is the one compared.
    for (int t = 1; t < threads; ++t) EXPECT_EQ(ids[t], ids[0]);
}

}  // namespace
