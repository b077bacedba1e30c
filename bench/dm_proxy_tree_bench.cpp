// Deleting large proxy trees: a 100,000-deep chain, a 100,000-proxy flat tree, and the clean-up
// of a client with 15,000 proxies, against the baseline of inserting the same rows with one SQL
// statement into the same store.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/log/core.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;

// Times the persistent data manager's deletes on rows written straight into proxy_tbl. Each delete
// step empties and refills the table while the clock is paused, then makes one manager call. The
// SQL helpers open their own SQLite connection to the file the manager was initialized on, so both
// work on the same table. One bench_store serves the whole run, and each benchmark empties the
// table when it ends.
constexpr int k_proxies = 100000;

class bench_store {
  public:
    bench_store() {
        boost::log::core::get()->set_logging_enabled(false);
        // mkdtemp replaces the XXXXXX in place, so the real folder name is known only after the
        // call and folder_ is taken from pattern afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        path_ = (folder_ / "persistent_data.db").string();
        dm_persistent_data_manager::initialize(path_);
    }
    ~bench_store() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    // "chain": n1..n<count> below n0; "flat": all below n0; "client": roots of client "gone".
    void insert(const std::string& shape, int count) {
        // For x = 1 the chain parent is 'n' || 0 = n0 and for x = 2 it is n1, so each row hangs
        // below the one before it. Chain and flat rows count on root() for n0.
        const std::string parent = shape == "chain"  ? "'n' || (x - 1)"
                                   : shape == "flat" ? "'n0'"
                                                     : "NULL";
        const std::string client = shape == "client" ? "'gone'" : "'c'";
        // The recursion adds x + 1 while x < count, so count = 3 gives n1, n2 and n3.
        const std::string sql =
            "INSERT INTO proxy_tbl(proxy_id,client_id,session_id,parent_proxy_id) WITH RECURSIVE "
            "seq(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM seq WHERE x < " +
            std::to_string(count) + ") SELECT 'n' || x," + client + ",'s'," + parent + " FROM seq";
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        // Waits up to 10 seconds for a lock held by another connection to the file before the
        // insert fails and aborts the run.
        sqlite3_busy_timeout(db, 10000);
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_close(db);
    }
    void root() {
        std::string id = "n0";
        dm_persistent_data_manager::store_table_data_proxy("s", "c", "T", id);
    }
    void clear() {
        sqlite3* db = nullptr;
        sqlite3_open(path_.c_str(), &db);
        sqlite3_exec(db, "DELETE FROM proxy_tbl", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

  private:
    std::filesystem::path folder_;
    std::string path_;
};

bench_store& store() {
    static bench_store s;
    return s;
}

// Baseline: the rows written by one statement.
void BM_insert_rows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        store().clear();
        state.ResumeTiming();
        store().insert("flat", k_proxies);
    }
    store().clear();
}

void BM_delete_tree(benchmark::State& state, const std::string& shape, int count) {
    for (auto _ : state) {
        state.PauseTiming();
        store().clear();
        // Client rows have a NULL parent, so they need no root above them.
        if (shape != "client") store().root();
        store().insert(shape, count);
        state.ResumeTiming();
        std::vector<std::string> deleted;
        if (shape == "client") {
            dm_persistent_data_manager::delete_client_proxies("gone");
        } else {
            dm_persistent_data_manager::delete_proxy("n0", deleted);
        }
    }
    store().clear();
}

BENCHMARK(BM_insert_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_delete_tree, chain_100000, std::string("chain"), k_proxies)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_delete_tree, flat_100000, std::string("flat"), k_proxies)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_delete_tree, client_15000, std::string("client"), 15000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
