// The sorter alone on all 10,000,000 rows of dm_engine_bench_data.h: by the int key, the real key,
// the category key and two keys (category ascending, int descending), on 1 and 2 threads. The
// baselines, measured in the same run: a raw pointer scan of the int column, and std::sort of
// the int column's 10M values copied into an array (the cost of ordering bare integers). Also the
// first 100 rows alone (sort_first) by the real key descending, as a first page of a sorted proxy
// asks for them, and the 100 rows at position 5,000,000 alone (sort_window), as a page in the
// middle does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dm_engine_bench_data.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/sorter/dm_sorter.h"

namespace {

using namespace qel::dm;
using namespace qel::dm::processor::sorter;

void BM_raw_scan_int(benchmark::State& state) {
    const bench::raw_column c = bench::engine_raw(0);
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            int32_t v;
            std::memcpy(&v, c.p + r * c.stride, 4);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_raw_std_sort_int(benchmark::State& state) {
    const bench::raw_column c = bench::engine_raw(0);
    std::vector<int32_t> values(bench::engine_rows);
    for (auto _ : state) {
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            std::memcpy(&values[r], c.p + r * c.stride, 4);
        }
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
}

// Keys: 0 int ascending, 1 real ascending, 2 category ascending, 3 category ascending and int
// descending.
void BM_sort(benchmark::State& state) {
    processor::set_parallel_max_num(static_cast<size_t>(state.range(1)));
    dm_sorter engine(bench::engine_opener());
    std::vector<size_t> input(bench::engine_rows);
    std::iota(input.begin(), input.end(), size_t{0});
    std::vector<size_t> rows;
    for (auto _ : state) {
        dm_sort_condition_list keys;
        switch (state.range(0)) {
            case 0:
                keys.push_back(std::make_unique<dm_asc>(0));
                break;
            case 1:
                keys.push_back(std::make_unique<dm_asc>(1));
                break;
            case 2:
                keys.push_back(std::make_unique<dm_asc>(2));
                break;
            default:
                keys.push_back(std::make_unique<dm_asc>(2));
                keys.push_back(std::make_unique<dm_dsc>(0));
                break;
        }
        rows = input;
        engine.sort(keys, rows);
        benchmark::DoNotOptimize(rows.data());
    }
    processor::set_parallel_max_num(1);
}

void BM_sort_first_100(benchmark::State& state) {
    processor::set_parallel_max_num(static_cast<size_t>(state.range(0)));
    dm_sorter engine(bench::engine_opener());
    std::vector<size_t> input(bench::engine_rows);
    std::iota(input.begin(), input.end(), size_t{0});
    std::vector<size_t> first;
    for (auto _ : state) {
        dm_sort_condition_list keys;
        keys.push_back(std::make_unique<dm_dsc>(1));
        engine.sort_first(keys, input, 100, first);
        benchmark::DoNotOptimize(first.data());
    }
    processor::set_parallel_max_num(1);
}

void BM_sort_window_100_at_5M(benchmark::State& state) {
    processor::set_parallel_max_num(static_cast<size_t>(state.range(0)));
    dm_sorter engine(bench::engine_opener());
    std::vector<size_t> input(bench::engine_rows);
    std::iota(input.begin(), input.end(), size_t{0});
    std::vector<size_t> window;
    for (auto _ : state) {
        dm_sort_condition_list keys;
        keys.push_back(std::make_unique<dm_dsc>(1));
        engine.sort_window(keys, input, 5000000, 100, window);
        benchmark::DoNotOptimize(window.data());
    }
    processor::set_parallel_max_num(1);
}

}  // namespace

BENCHMARK(BM_raw_scan_int)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_raw_std_sort_int)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_sort)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}})
    ->ArgNames({"key", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_sort_first_100)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

BENCHMARK(BM_sort_window_100_at_5M)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

int main(int argc, char** argv) {
    boost::log::core::get()->set_logging_enabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::engine_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
