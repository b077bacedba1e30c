// What a minute of chart brushing leaves behind: every statistics request writes its result as a
// derived column file and registers it, and a front end brushing a chart sends a few of them per
// brush step. End to end against a real dm_server over loopback (2 engine threads).
//
// The table: 1,000,000 rows of the engine benchmarks' formulas (dm_engine_bench_data.h: i int_t,
// d double_t, c category_t with 100 texts), written once into the benchmark cache folder. One
// session opens a proxy on it and a child proxy below; each brush step then sends
//   filter_data_by           on the child (i > a threshold that moves with the step)
//   calc_histogram_data_by   the child twice, columns i and d, 20 bins (two result tables)
//   calc_summary_data_by_key on the child, key c, target d (one result table)
// as a front end does at about 20 steps a second (1,200 steps a minute). The steps run back to
// back: what they leave does not depend on their pace. DM_GROWTH_STEPS sets the number of steps
// (default 100); the counters scale the figures to a minute of brushing.
//
//   BM_brushing/cleanup:0  "delete_derived_tables_with_session" off (the default)
//   BM_brushing/cleanup:1  on, and the session is deleted at the end
//
// Counters (measured after the last step, and for cleanup:1 after "delete_session"):
//   kcf_files, kcf_bytes          derived column files in the table data folder
//   table_rows, derived_rows      records of table_tbl (the source table included) and of
//                                 derived_table_tbl
//   proxy_rows                    records of proxy_tbl
//   store_bytes                   persistent_data.db with its -wal file (neither shrinks: SQLite
//                                 reuses freed pages)
//   store_used_bytes              the pages of the store in use (not on its free list)
//   per_minute_kcf_bytes, per_minute_files   kcf_bytes and kcf_files scaled to 1,200 steps
//   bytes_vs_source               kcf_bytes / the source table's file size (same run)
//   delete_session_ms             the time of "delete_session" (cleanup:1 only)
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dm_bench_server.h"
#include "dm_engine_bench_data.h"

namespace {

namespace fs = std::filesystem;
namespace b = qel::dm::bench;

constexpr size_t k_rows = 1000000;
constexpr double k_steps_per_minute = 20.0 * 60.0;

size_t step_count() {
    const char* text = std::getenv("DM_GROWTH_STEPS");
    return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 100;
}

// The 1,000,000-row column file, written on first use.
const std::string& source_file() {
    static const std::string path = b::cached_engine_file(k_rows, "engines_1m_v1.kcf");
    return path;
}

// Column 0 of the first row of `sql` on a read-only connection (-1 on failure).
int64_t query(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

int64_t count_rows(const fs::path& database, const char* table) {
    return query(database, std::string("SELECT count(*) FROM ") + table);
}

void BM_brushing(benchmark::State& state) {
    const bool cleanup = state.range(0) != 0;
    const size_t steps = step_count();
    const std::string& source = source_file();
    for (auto _ : state) {
        b::bench_server server("info",
                               cleanup ? R"("delete_derived_tables_with_session":true,)" : "");
        const std::string table = server.register_table(source);
        const std::string root = server.create_proxy(table);
        const std::string child = server.create_proxy(root);
        for (size_t step = 0; step < steps; ++step) {
            const int threshold = -50000 + static_cast<int>(step % 100) * 1000;
            server.call("filter_data_by",
                        b::bench_server::with(child, R"("conditions":[{"column_name":"i",)"
                                                     R"("condition_type_id":">","condition":)" +
                                                         std::to_string(threshold) + "}]"));
            server.call("calc_histogram_data_by",
                        R"({"proxy_ids":[")" + child + R"(",")" + child +
                            R"("],"column_names":["i","d"],)"
                            R"("division":{"div_type_id":"by_number","div_value":20}})");
            server.call("calc_summary_data_by_key",
                        b::bench_server::with(
                            child, R"("key_column_names":["c"],"target_column_name":"d")"));
        }
        if (cleanup) {
            const auto start = std::chrono::steady_clock::now();
            server.call("delete_session", R"({"session_id":"bench"})");
            state.counters["delete_session_ms"] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        state.PauseTiming();
        double files = 0;
        double bytes = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(server.dir)) {
            if (entry.is_regular_file() && entry.path().extension() == ".kcf") {
                files += 1;
                bytes += static_cast<double>(entry.file_size());
            }
        }
        const fs::path database = server.dir / "repository" / "persistent_data.db";
        double store_bytes = static_cast<double>(fs::file_size(database));
        std::error_code no_wal;
        const auto wal = fs::file_size(database.string() + "-wal", no_wal);
        if (!no_wal) store_bytes += static_cast<double>(wal);
        const double scale = k_steps_per_minute / static_cast<double>(steps);
        state.counters["steps"] = static_cast<double>(steps);
        state.counters["kcf_files"] = files;
        state.counters["kcf_bytes"] = bytes;
        state.counters["table_rows"] = static_cast<double>(count_rows(database, "table_tbl"));
        state.counters["derived_rows"] =
            static_cast<double>(count_rows(database, "derived_table_tbl"));
        state.counters["proxy_rows"] = static_cast<double>(count_rows(database, "proxy_tbl"));
        state.counters["store_bytes"] = store_bytes;
        state.counters["store_used_bytes"] = static_cast<double>(
            (query(database, "PRAGMA page_count") - query(database, "PRAGMA freelist_count")) *
            query(database, "PRAGMA page_size"));
        state.counters["per_minute_files"] = files * scale;
        state.counters["per_minute_kcf_bytes"] = bytes * scale;
        state.counters["bytes_vs_source"] = bytes / static_cast<double>(fs::file_size(source));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_brushing)
    ->ArgName("cleanup")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
