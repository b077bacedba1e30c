// Statistics of a 10,000,000-row column file, end to end over loopback with the client library
// against a real dm_server (2 engine threads), as ratios to a raw scan of the column.
//
// The rows are those of the engine benchmarks (dm_engine_bench_data.h: i int_t, d double_t, c
// category_t with 100 texts). Each request computes its statistic over the proxy's row list,
// writes the result as a derived table and opens a proxy on it. Each wire benchmark makes one
// untimed request first, so that the server is warm as one that has been serving the table for a
// while: the columns it reads have their contiguous copies (dm_kcf_column_copy.h).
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

#include "dm_bench_server.h"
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

struct bench_world : qel::dm::bench::bench_server {
    std::string table_path = qel::dm::bench::engine_file();
    std::string proxy, filtered_proxy;

    bench_world() : bench_server("info") {
        const std::string table = register_table(table_path);
        proxy = create_proxy(table);
        filtered_proxy = create_proxy(table);
        call("filter_data_by", with(filtered_proxy, R"("conditions":[{"column_name":"i",
            "condition_type_id":">","condition":0}])"));
        call("get_filter_count", with(filtered_proxy));  // computes and caches the list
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
    w.call(type, param);  // warm: the columns read are copied out of their records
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
