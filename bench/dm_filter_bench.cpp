// The filter engine alone over the 10,000,000 rows of dm_engine_bench_data.h, on 1 and 2 threads:
// a numeric comparison (i > 0, about half the rows), two on the same column (i > 0 and i below a
// bound above the data, as the proxy benchmark filters), a real comparison (d > 0), a category
// equality (c == one text, 1%) and a regular expression on the category column (a tenth of the
// texts). The baselines are raw pointer scans of the same mapped column counting the same
// predicate, and the same count through the table's bulk reads in runs of 256 rows (the floor of
// any engine that reads through the table interface), measured in the same run.
//
// "dm_filter_bench --write_csv=<path>" writes the rows as CSV for the peer comparison (bench/peer)
// and exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dm_engine_bench_data.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/filter/dm_filter.h"

namespace {

using namespace qel::dm;
using namespace qel::dm::processor::filter;

void BM_raw_scan_int_gt(benchmark::State& state) {
    const bench::raw_column c = bench::engine_raw(0);
    for (auto _ : state) {
        size_t n = 0;
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            int32_t v;
            std::memcpy(&v, c.p + r * c.stride, 4);
            n += v > 0;
        }
        benchmark::DoNotOptimize(n);
    }
}

void BM_raw_scan_real_gt(benchmark::State& state) {
    const bench::raw_column c = bench::engine_raw(1);
    for (auto _ : state) {
        size_t n = 0;
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            double v;
            std::memcpy(&v, c.p + r * c.stride, 8);
            n += v > 0 && v < std::numeric_limits<double>::infinity();
        }
        benchmark::DoNotOptimize(n);
    }
}

// i > 0 through read_int32_run of a warm table, runs of 256 rows.
void BM_bulk_read_int_gt(benchmark::State& state) {
    std::unique_ptr<table::dm_table> t = bench::warm_engine_opener()();
    int32_t v[256];
    for (auto _ : state) {
        size_t n = 0;
        for (size_t r = 0; r < bench::engine_rows; r += 256) {
            const size_t count = std::min<size_t>(256, bench::engine_rows - r);
            t->read_int32_run(0, r, count, v, nullptr);
            for (size_t i = 0; i < count; ++i) n += v[i] > 0;
        }
        benchmark::DoNotOptimize(n);
    }
}

void BM_raw_scan_category_eq(benchmark::State& state) {
    const bench::raw_column c = bench::engine_raw(2);
    for (auto _ : state) {
        size_t n = 0;
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            int32_t v;
            std::memcpy(&v, c.p + r * c.stride, 4);
            n += v == 42;
        }
        benchmark::DoNotOptimize(n);
    }
}

// Argument 0: threads; argument 1: 1 for tables kept open (warm mapping), 0 for tables opened by
// each call as in a request.
// Each iteration fills a fresh output vector, as a request does. One untimed call first, so that
// warm tables have their pages mapped.
void run_conditions(benchmark::State& state,
                    const std::function<dm_filter_condition_list()>& make) {
    processor::set_parallel_max_num(static_cast<size_t>(state.range(0)));
    dm_filter engine(state.range(1) ? bench::warm_engine_opener() : bench::engine_opener());
    {
        std::vector<size_t> rows;
        engine.filter(make(), rows);
    }
    size_t kept = 0;
    for (auto _ : state) {
        std::vector<size_t> rows;
        dm_filter_condition_list conditions = make();
        engine.filter(conditions, rows);
        benchmark::DoNotOptimize(rows.data());
        kept = rows.size();
    }
    state.counters["rows"] = static_cast<double>(kept);
    processor::set_parallel_max_num(1);
}

template <class C, class V>
void run_filter(benchmark::State& state, size_t col, V value) {
    run_conditions(state, [&] {
        dm_filter_condition_list conditions;
        conditions.push_back(std::make_unique<C>(col, value));
        return conditions;
    });
}

void BM_filter_int_gt(benchmark::State& state) {
    run_filter<dm_gt>(state, 0, int64_t{0});
}

void BM_filter_int_gt_and_lt(benchmark::State& state) {
    run_conditions(state, [] {
        dm_filter_condition_list conditions;
        conditions.push_back(std::make_unique<dm_gt>(size_t{0}, int64_t{0}));
        conditions.push_back(std::make_unique<dm_lt>(size_t{0}, int64_t{1000000000}));
        return conditions;
    });
}

void BM_filter_real_gt(benchmark::State& state) {
    run_filter<dm_gt>(state, 1, 0.0);
}

void BM_filter_category_eq(benchmark::State& state) {
    run_filter<dm_eq>(state, 2, bench::engine_text(42));
}

void BM_filter_category_regex(benchmark::State& state) {
    run_filter<dm_regex>(state, 2, std::string("item-0[0-9]?[05]-.*"));
}

}  // namespace

BENCHMARK(BM_raw_scan_int_gt)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_bulk_read_int_gt)->Unit(benchmark::kMillisecond)->Iterations(30);
#define DM_FILTER_ARGS                  \
    ArgsProduct({{1, 2}, {1, 0}})       \
        ->ArgNames({"threads", "warm"}) \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()                 \
        ->Iterations(6)
BENCHMARK(BM_filter_int_gt)->DM_FILTER_ARGS;
BENCHMARK(BM_filter_int_gt_and_lt)->DM_FILTER_ARGS;
BENCHMARK(BM_raw_scan_real_gt)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_filter_real_gt)->DM_FILTER_ARGS;
BENCHMARK(BM_raw_scan_category_eq)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_filter_category_eq)->DM_FILTER_ARGS;
BENCHMARK(BM_filter_category_regex)->DM_FILTER_ARGS;

int main(int argc, char** argv) {
    boost::log::core::get()->set_logging_enabled(false);
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a.rfind("--write_csv=", 0) == 0) {
            bench::write_csv(a.substr(12));
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::engine_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
