// Cached row lists of 10,000,000 rows: loading the whole list against reading one page of 100
// rows from its middle (incremental BLOB I/O). Paging through a proxy should cost the page, not
// the list.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/log/core.hpp>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;

constexpr size_t k_rows = 10'000'000;
constexpr uint64_t k_page = 100;

// One store with one 10,000,000-entry list, made once for all benchmarks and removed at exit.
class stored_list {
  public:
    stored_list() {
        boost::log::core::get()->set_logging_enabled(false);
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        dm_persistent_data_manager::initialize((folder_ / "persistent_data.db").string());
        std::vector<size_t> rows(k_rows);
        std::iota(rows.rbegin(), rows.rend(), size_t{0});
        dm_persistent_data_manager::store_proxy_index("proxy", rows);
    }
    ~stored_list() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

  private:
    std::filesystem::path folder_;
};

const stored_list& list() {
    static const stored_list instance;
    return instance;
}

void BM_load_whole_row_list(benchmark::State& state) {
    list();
    std::vector<size_t> rows;
    for (auto _ : state) {
        dm_persistent_data_manager::load_proxy_index("proxy", rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_rows * 8));
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_load_whole_row_list)->Unit(benchmark::kMillisecond);

void BM_read_page_from_the_middle(benchmark::State& state) {
    list();
    std::vector<size_t> rows;
    uint64_t total = 0;
    for (auto _ : state) {
        dm_persistent_data_manager::load_proxy_index_window("proxy", k_rows / 2, k_page, rows,
                                                            total);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_read_page_from_the_middle)->Unit(benchmark::kMicrosecond);

}  // namespace
