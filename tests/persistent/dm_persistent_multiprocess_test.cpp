// Several real processes on one database file: concurrent start-up, registration of the same
// urls, writes that must not be lost, and a writer killed in the middle of its writes.
//
// The helper processes are this test program itself, started with --gtest_filter on the
// dm_persistent_child test and --dm_role=...; without those arguments that test skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "support/dm_test_child_arguments.h"

namespace {

using namespace std::chrono_literals;
using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::platform::dm_process;
using namespace qel::dm::test;
using manager = dm_persistent_data_manager;

// The tests here start copies of this program through start_child, and the role argument picks the
// branch that each copy runs in dm_persistent_child.run. Parent and children share one temporary
// folder: the parent writes "go" to release them, register children announce themselves with
// "ready." files and write their ids to ".out" files, and the exit code carries a child's result
// back. The parent waits for a child to end before it judges what that child left, and it reads
// the database through separate connections.
constexpr int k_urls = 200;
// Also passed to each child as --dm_peers, so the number that meet waits for always equals the
// number started.
constexpr int k_register_children = 3;
constexpr int k_proxies_per_child = 60;

using qel::dm::test::child_arguments;

// Polls for existence only, so the content may still be unwritten when this returns. After 60
// seconds it returns without a failure and the caller goes on.
void wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

// --- the helper processes
// --------------------------------------------------------------------------

// Waits until `peers` processes have called this with the same folder.
void meet(const std::filesystem::path& folder, const std::string& name, int peers) {
    // The temporary stream is closed at the end of the statement. The name has to differ per
    // process, because two processes sharing one marker would count as one.
    std::ofstream(folder / ("ready." + name)) << name;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        int ready = 0;
        // Recounts from zero on each pass, the caller's own marker included. The rfind from
        // position 0 is a prefix test, so the database and the "go" file are not counted.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("ready.", 0) == 0) ++ready;
        }
        // A peer that never arrives costs the simultaneous start, not the run: after the deadline
        // the caller goes on alone.
        if (ready >= peers || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(100us);
    }
}

// The two waits line up two different races: "go" releases the children into initialize, and meet
// gathers them again before the first registration, since initialize may take each of them a
// different time.
void run_register_role(const std::map<std::string, std::string>& args) {
    wait_for_file(args.at("go"));
    manager::initialize(args.at("db"));  // all start on a new file at the same moment
    // ... and then race for the same urls.
    meet(std::filesystem::path(args.at("db")).parent_path(),
         std::filesystem::path(args.at("out")).filename().string(), std::stoi(args.at("peers")));
    // Lines are written in the order of i, so the files of two children are equal as text exactly
    // when each url got the same id in both.
    std::ofstream out(args.at("out"));
    for (int i = 0; i < k_urls; ++i) {
        std::string id;
        manager::register_derived_table("file:///shared/" + std::to_string(i) + ".kcf", "", id);
        out << i << ' ' << id << '\n';
    }
    // Children running at the same time have different process ids, so each stores its proxies
    // under a client of its own.
    const std::string client = "client-" + std::to_string(::getpid());
    for (int i = 0; i < k_proxies_per_child; ++i) {
        std::string proxy;
        manager::store_child_proxy("s", client, "", proxy);
        manager::store_proxy_index(proxy, std::vector<size_t>(100, static_cast<size_t>(i)));
        qel::dm::processor::store_condition(proxy, 10,
                                            qel::dm::processor::sorter::dm_asc(size_t{1}));
    }
}

// Has no way out of its loop; the parent ends it with SIGKILL. Each round adds one proxy, one row
// list and one condition.
[[noreturn]] void run_writer_role(const std::map<std::string, std::string>& args) {
    manager::initialize(args.at("db"));
    // At 8 bytes an entry a list takes 400000 bytes, which makes each write long enough for a kill
    // to land inside it.
    std::vector<size_t> rows(50000);
    for (size_t round = 0;; ++round) {
        std::string proxy;
        manager::store_child_proxy("s", "writer", "", proxy);
        for (size_t& r : rows) r = round;
        manager::store_proxy_index(proxy, rows);
        qel::dm::processor::store_condition(proxy, 20, qel::dm::processor::sorter::dm_asc(round));
    }
}

// A failed expectation makes the child exit with a non-zero code, which is how the parent learns
// of it. An unknown role fails too, so a misspelt one cannot pass as a success.
TEST(dm_persistent_child, run) {
    const auto args = child_arguments();
    if (args.count("role") == 0) GTEST_SKIP() << "helper of the multi-process tests";
    const std::string& role = args.at("role");
    if (role == "register") {
        run_register_role(args);
    } else if (role == "writer") {
        run_writer_role(args);
    } else if (role == "uninitialized") {
        // Needs a process in which initialize has never run; in the parent, another test may
        // already have called it.
        auto e = capture_dm_exception([] { manager::has_proxy("p"); });
        EXPECT_EQ(e.last_code(), "DM_DB_IS_NOT_INITIALIZED");
    } else {
        FAIL() << "unknown role " << role;
    }
}

// --- the tests
// -------------------------------------------------------------------------------------

class dm_persistent_multiprocess_test : public ::testing::Test {
  protected:
    dm_process start_child(const std::string& role, const std::string& name) {
        // On Linux this link leads to the running program's own binary, whatever the working
        // directory is.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        dm_process child;
        dm_process::options options;
        options.stdout_path = dir_.file(name + ".stdout");
        options.stderr_path = dir_.file(name + ".stderr");
        int error = 0;
        const bool started = child.start(
            self,
            {"--gtest_filter=dm_persistent_child.run", "--dm_role=" + role, "--dm_db=" + db_,
             "--dm_go=" + dir_.file("go"), "--dm_out=" + dir_.file(name + ".out"),
             "--dm_peers=" + std::to_string(k_register_children)},
            options, error);
        // An ASSERT macro would not compile here, as it returns without a value.
        EXPECT_TRUE(started) << "errno " << error;
        return child;
    }

    // Gives "" when the file cannot be opened.
    std::string read(const std::string& name) {
        std::ifstream in(dir_.file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Must stay declared before db_, whose initializer already uses it.
    dm_test_temp_dir dir_;
    std::string db_ = dir_.file("persistent_data.db");
};

TEST_F(dm_persistent_multiprocess_test, operations_before_initialize_fail) {
    dm_process child = start_child("uninitialized", "lonely");
    EXPECT_EQ(child.wait_for(120s), std::optional<int>(0)) << read("lonely.stdout");
}

TEST_F(dm_persistent_multiprocess_test, processes_start_register_and_write_without_loss) {
    std::vector<dm_process> children;
    for (int i = 0; i < k_register_children; ++i) {
        children.push_back(start_child("register", "child" + std::to_string(i)));
    }
    // Written only after all children were started, so that none gets a long lead over the others.
    std::ofstream(dir_.file("go")) << "go";
    // Each child must have ended before the counts below are final.
    for (int i = 0; i < k_register_children; ++i) {
        EXPECT_EQ(children[i].wait_for(300s), std::optional<int>(0))
            << read("child" + std::to_string(i) + ".stdout");
    }

    // Both counts at 200 mean one row per url; a url inserted by two processes would raise the
    // first count above the second.
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM table_tbl"), k_urls);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(DISTINCT url) FROM table_tbl"), k_urls);
    for (int i = 1; i < k_register_children; ++i) {
        // Every process was given the same id for each url.
        EXPECT_TRUE(read("child" + std::to_string(i) + ".out") == read("child0.out")) << i;
    }
    // 3 children times 60 proxies make 180, and each proxy has one row list and one condition.
    const int64_t writes = int64_t{k_register_children} * k_proxies_per_child;
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM proxy_tbl"), writes);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM proxy_index_tbl"), writes);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM condition_tbl"), writes);
    // A store initialized by a single process holds two rows as well, so the concurrent starts
    // added no duplicates.
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM dm_version_tbl"), 2);
    EXPECT_EQ(query_text(db_, "pragma integrity_check"), "ok");
}

TEST_F(dm_persistent_multiprocess_test, killed_writer_leaves_a_sound_file) {
    // Without the tables, the polling query below would record a test failure while the writer is
    // still starting.
    manager::initialize(db_);  // the layout exists before the writers start
    int64_t proxies = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        dm_process writer = start_child("writer", "writer" + std::to_string(round));
        // Let it get well into its writes, then kill it at some point inside one.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // Counts from the proxies left by earlier rounds, so three new ones prove that this
        // round's writer is at work.
        while (query_int(db_, "SELECT COUNT(*) FROM proxy_tbl") < proxies + 3 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Waits 3, 10 and 17 ms in the three rounds, to hit different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
        ASSERT_TRUE(writer.send_signal(SIGKILL));
        // 128 + 9 = 137, the shell's convention for death by a signal. SIGKILL cannot be caught,
        // so the writer gets no chance to clean up.
        EXPECT_EQ(writer.wait_for(60s), std::optional<int>(128 + SIGKILL));

        EXPECT_EQ(query_text(db_, "pragma integrity_check"), "ok");
        // A complete list has 8 bytes per index, 400000 for the writer's 50000; a row whose blob
        // and count disagree would be a partly stored one.
        EXPECT_EQ(query_int(db_,
                            "SELECT COUNT(*) FROM proxy_index_tbl WHERE length(index_array) "
                            "!= index_num * 8"),
                  0);
        // The three proxies seen before the kill must have survived it. The new total is the next
        // round's starting point.
        const int64_t now = query_int(db_, "SELECT COUNT(*) FROM proxy_tbl");
        EXPECT_GE(now, proxies + 3);
        proxies = now;
    }
    // The file is still a working store.
    manager::initialize(db_);
    // Writes and reads back through the manager, since an intact file alone does not show that new
    // writes work.
    std::string proxy;
    manager::store_child_proxy("s", "after", "", proxy);
    manager::store_proxy_index(proxy, {1, 2, 3});
    std::vector<size_t> rows;
    ASSERT_TRUE(manager::load_proxy_index(proxy, rows));
    EXPECT_EQ(rows, (std::vector<size_t>{1, 2, 3}));
}

}  // namespace
