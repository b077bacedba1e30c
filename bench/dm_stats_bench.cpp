// Statistics of a 10,000,000-row column file, end to end over loopback with the client library
// against a real dm_server (2 engine threads), as ratios to a raw scan of the column.
//
// The rows are those of the engine benchmarks (dm_engine_bench_data.h: i int_t, d double_t, c
// category_t with 100 texts). Each request computes its statistic over the proxy's row list,
// writes the result as a derived table and opens a proxy on it.
//
//   BM_raw_scan_double_min_max     baseline: min and max of d straight from the mapped bytes
//   BM_min_max                     "calc_min_max_by" on d, all rows
//   BM_histogram_20_bins           "calc_histogram_data_by" by_number 20 on d, all rows
//   BM_histogram_20_bins_filtered  the same on a proxy filtered by i > 0 (its list cached)
//   BM_boxplot                     "calc_boxplot_data_by" on d, all rows
//   BM_summary_by_category         "calc_summary_data_by_key" key c, target d, all rows
//   BM_hit_test                    "hit_test_sync" on d, all rows
//   BM_piece_min_max_engine        in process: dm_aggregator alone with min/max on d over a list
//                                  of all 10M positions
//   BM_piece_min_max_engine_filtered  the same over the 5M positions where i > 0
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "dm_client/dm_wire_client.h"
#include "dm_engine_bench_data.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_parallel.h"

namespace {

using namespace std::chrono_literals;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;
namespace platform = qel::dm::platform;

constexpr size_t k_rows = qel::dm::bench::engine_rows;

std::filesystem::path make_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dm_stats_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct bench_world {
    std::filesystem::path dir = make_dir();
    std::string table_path = qel::dm::bench::engine_file();
    platform::dm_process server;
    dm_wire_client client;
    std::string proxy, filtered_proxy;
    int counter = 0;

    bench_world() {
        std::filesystem::create_directories(dir / "repository");
        std::string failed;
        platform::socket_handle s = platform::open_listener("127.0.0.1", 0, 1, failed);
        const std::uint16_t port = platform::local_port(s);
        platform::close_socket(s);
        const std::string ini = (dir / "dm_server.ini.json").string();
        std::ofstream(ini) << R"({"server_mode":"standalone","server_id":"bench","port":)" << port
                           << R"(,"bind_address":"127.0.0.1","thread_parallel_max_num":2,)"
                           << R"("repository":{"persisitent_data_url":")"
                           << (dir / "repository").string() << R"(","table_data_url":")"
                           << dir.string() << R"("},"log":{"level":"info","file_url":")"
                           << (dir / "dm_server").string() << R"("}})";
        platform::dm_process::options opts;
        opts.stdout_path = (dir / "stdout.txt").string();
        opts.stderr_path = (dir / "stderr.txt").string();
        int error = 0;
        if (!server.start(DM_SERVER_BINARY, {"-i", ini}, opts, error)) std::abort();
        if (!client.connect_with_retry("127.0.0.1", port, 60s)) std::abort();
        const std::string table =
            call("register_table", R"({"resource_url":")" + table_path + R"("})")["table_id"]
                .asString();
        proxy = call("create_proxy", R"({"ref_id":")" + table + R"("})")["proxy_id"].asString();
        filtered_proxy =
            call("create_proxy", R"({"ref_id":")" + table + R"("})")["proxy_id"].asString();
        call("filter_data_by", with(filtered_proxy, R"("conditions":[{"column_name":"i",
            "condition_type_id":">","condition":0}])"));
        call("get_filter_count", with(filtered_proxy));  // computes and caches the list
    }
    ~bench_world() {
        server.send_signal(SIGTERM);
        if (!server.wait_for(10s)) server.kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::string with(const std::string& proxy, const std::string& rest = "") {
        return R"({"proxy_id":")" + proxy + "\"" + (rest.empty() ? "" : "," + rest) + "}";
    }

    // Sends a request and returns its response_param; events are skipped; errors abort.
    Json::Value call(const std::string& type, const std::string& param) {
        const std::string id = "bench-" + std::to_string(++counter);
        client.expect_request_id(id);
        if (!client.send_request(R"({"request_type":")" + type + R"(","request_id":")" + id +
                                 R"(","session_id":"bench","request_param":)" + param + "}")) {
            std::abort();
        }
        for (;;) {
            dm_reply reply;
            if (client.read_reply(reply, 600s) != dm_read_status::reply) std::abort();
            if (reply.kind != 'R' || reply.request_id != id) continue;
            Json::Value doc;
            Json::Reader().parse(reply.json, doc);
            if (doc.isMember("error_messages")) {
                std::cerr << type << ": " << reply.json;
                std::abort();
            }
            client.forget_request_id(id);
            return doc["response_param"];
        }
    }
};

bench_world& world() {
    static bench_world instance;
    return instance;
}

void BM_raw_scan_double_min_max(benchmark::State& state) {
    const qel::dm::bench::raw_column c = qel::dm::bench::engine_raw(1);
    for (auto _ : state) {
        double lo = std::numeric_limits<double>::max();
        double hi = std::numeric_limits<double>::lowest();
        for (size_t r = 0; r < k_rows; ++r) {
            double v;
            std::memcpy(&v, c.p + r * c.stride, 8);
            if (std::isinf(v)) continue;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
}
BENCHMARK(BM_raw_scan_double_min_max)->Unit(benchmark::kMillisecond)->Iterations(3);

void run(benchmark::State& state, const std::string& type, const std::string& param) {
    bench_world& w = world();
    for (auto _ : state) w.call(type, param);
}

void BM_min_max(benchmark::State& state) {
    run(state, "calc_min_max_by", world().with(world().proxy, R"("column_name":"d")"));
}
BENCHMARK(BM_min_max)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

std::string histogram_param(const std::string& proxy) {
    return R"({"proxy_ids":[")" + proxy +
           R"("],"column_names":["d"],"division":{"div_type_id":"by_number","div_value":20}})";
}

void BM_histogram_20_bins(benchmark::State& state) {
    run(state, "calc_histogram_data_by", histogram_param(world().proxy));
}
BENCHMARK(BM_histogram_20_bins)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_histogram_20_bins_filtered(benchmark::State& state) {
    run(state, "calc_histogram_data_by", histogram_param(world().filtered_proxy));
}
BENCHMARK(BM_histogram_20_bins_filtered)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_boxplot(benchmark::State& state) {
    run(state, "calc_boxplot_data_by", world().with(world().proxy, R"("column_name":"d")"));
}
BENCHMARK(BM_boxplot)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_summary_by_category(benchmark::State& state) {
    run(state, "calc_summary_data_by_key",
        world().with(world().proxy, R"("key_column_names":["c"],"target_column_name":"d")"));
}
BENCHMARK(BM_summary_by_category)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_hit_test(benchmark::State& state) {
    bench_world& w = world();
    Json::Value hits;
    for (auto _ : state) {
        hits = w.call("hit_test_sync",
                      w.with(w.proxy, R"("conditions":[{"column_name":"d","value":1234.5}])"));
    }
    state.counters["hits"] = static_cast<double>(hits.size());
}
BENCHMARK(BM_hit_test)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

namespace {

// --- the engine alone, in process ---------------------------------------------------------------

void BM_piece_min_max_engine(benchmark::State& state) {
    qel::dm::processor::set_parallel_max_num(2);
    std::vector<size_t> rows(k_rows);
    for (size_t r = 0; r < k_rows; ++r) rows[r] = r;
    qel::dm::processor::dm_aggregator aggregator(qel::dm::bench::engine_opener(), std::move(rows));
    for (auto _ : state) {
        qel::dm::processor::accumulator::dm_basic_aggregate_accumulator acc(1);
        aggregator.aggregate({&acc});
        benchmark::DoNotOptimize(acc.min);
    }
}
BENCHMARK(BM_piece_min_max_engine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The aggregation over the list of the filtered proxy (i > 0, about half the rows), in process.
void BM_piece_min_max_engine_filtered(benchmark::State& state) {
    qel::dm::processor::set_parallel_max_num(2);
    std::vector<size_t> rows;
    for (size_t r = 0; r < k_rows; ++r) {
        int64_t v = 0;
        if (qel::dm::bench::engine_int(r, v) && v > 0) rows.push_back(r);
    }
    qel::dm::processor::dm_aggregator aggregator(qel::dm::bench::engine_opener(), std::move(rows));
    for (auto _ : state) {
        qel::dm::processor::accumulator::dm_basic_aggregate_accumulator acc(1);
        aggregator.aggregate({&acc});
        benchmark::DoNotOptimize(acc.min);
    }
}
BENCHMARK(BM_piece_min_max_engine_filtered)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
