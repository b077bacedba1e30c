// Paging, filter and sort of a 10,000,000-row column file, end to end over loopback with the
// client library against a real dm_server (2 engine threads), and the pieces in process.
//
// The rows are those of the engine benchmarks (dm_engine_bench_data.h: i int_t, d double_t, c
// category_t with 100 texts), so that bench/peer times the same workloads on the same rows.
//
//   BM_raw_scan_int_gt             baseline: count i > 0 straight from the mapped bytes
//   BM_filter_count                "filter_data_by" (i > 0, and i below a bound above the data
//                                  that changes every time: a new list each time) +
//                                  "get_filter_count"
//   BM_filter_count_page           the same + a 100-row "get_data" page
//   BM_sort_first_page             "sort_data_by" (d descending, or ascending every other time)
//                                  + the first 100-row page
//   BM_sort_middle_page            "sort_data_by" (d, a new order each time) + a 100-row page at
//                                  position 5,000,000
//   BM_cached_page_at_5M           a 100-row page at position 5,000,000 of a cached 10M-row list
//   BM_piece_filter_engine         in process: dm_filter alone (i > 0)
//   BM_piece_sort_engine           in process: dm_sorter alone on the 10M positions (d descending)
//   BM_piece_store_row_list_10M    in process: storing a 10M-row list in the store
//   BM_piece_window_of_10M         in process: reading 100 entries at 5,000,000 of a stored list
//   BM_piece_open_and_read_page_cells / BM_piece_get_data_page_at_5M / BM_piece_open_table_only:
//                                  in process: the cells of a page at 100 scattered rows, a whole
//                                  "get_data" of 100 neighbouring rows, opening the table
//   BM_piece_map_and_touch_page_rows / BM_piece_pread_page_rows: the bare cost of those scattered
//                                  records through a fresh mapping and through pread
//
// The server runs with log level trace; after the run the "get_proxy_rows timing" lines of its
// log (basis read, filter, sort, store, window per computation) are printed to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dm_bench_server.h"
#include "dm_client/dm_wire_client.h"
#include "dm_engine_bench_data.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/processor/sorter/dm_sorter.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace {

using namespace std::chrono_literals;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;
namespace platform = qel::dm::platform;
namespace processor = qel::dm::processor;
using manager = qel::dm::persistent::dm_persistent_data_manager;

constexpr size_t k_rows = qel::dm::bench::engine_rows;

struct bench_world : qel::dm::bench::bench_server {
    std::string table_path = qel::dm::bench::engine_file();
    std::string proxy, sorted_proxy;

    bench_world() : bench_server("trace") {
        const std::string table = register_table(table_path);
        proxy = create_proxy(table);
        sorted_proxy = create_proxy(table);
        call("sort_data_by", with(sorted_proxy, R"("conditions":[{"column_name":"d",
            "sort_type_id":"dsc"}])"));
        // A second page in the middle computes and keeps the whole 10M-row list (the first one
        // is selected alone).
        for (int page = 0; page < 2; ++page) {
            call("get_data", with(sorted_proxy, R"("column_names":["i"],"start_row_pos":5000000,
                "max_row_num":1)"));
        }
    }
    ~bench_world() { print_server_timings(); }

    void print_server_timings() {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind("dm_server", 0) != 0) continue;
            std::ifstream in(entry.path());
            std::string line;
            std::vector<std::string> last;
            while (std::getline(in, line)) {
                const auto at = line.find("get_proxy_rows timing");
                if (at != std::string::npos) std::cerr << line.substr(at) << "\n";
                last.push_back(line);
                if (last.size() > 40) last.erase(last.begin());
            }
            // The steps of the last requests, with their time stamps.
            for (const std::string& l : last) std::cerr << "  " << l << "\n";
        }
    }
};

bench_world& world() {
    static bench_world instance;
    return instance;
}

// 100 scattered rows, as a page of a sorted list has them.
std::vector<size_t> scattered_page_rows() {
    std::vector<size_t> rows(100);
    std::mt19937_64 random(7);
    for (size_t& r : rows) r = random() % k_rows;
    return rows;
}

// Where row r's record (its int cell first) starts in the file.
uint64_t record_offset(size_t r) {
    static const auto layout = [] {
        qel::dm::kcf::dm_kcf_file file(world().table_path);
        const auto& meta = file.get_meta_info();
        return std::pair<uint64_t, uint64_t>(meta.get_row_offset() + meta.get_column_offsets()[0],
                                             meta.get_record_size());
    }();
    return layout.first + r * layout.second;
}

void BM_raw_scan_int_gt(benchmark::State& state) {
    const qel::dm::bench::raw_column c = qel::dm::bench::engine_raw(0);
    for (auto _ : state) {
        size_t count = 0;
        for (size_t r = 0; r < k_rows; ++r) {
            int32_t v;
            std::memcpy(&v, c.p + r * c.stride, 4);
            count += v > 0;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_raw_scan_int_gt)->Unit(benchmark::kMillisecond)->Iterations(3);

// i > 0, with a second condition that keeps every row but differs at each step (i below a bound
// far above the data that grows by one each time): the same rows, under conditions the server has
// not computed a list for before, as when a user moves a brush (a list kept from an earlier step
// would be found again and time nothing).
std::string next_filter_i_positive(const bench_world& w) {
    static int step = 0;
    return w.with(w.proxy, R"("conditions":[{"column_name":"i","condition_type_id":">",
        "condition":0},{"column_name":"i","condition_type_id":"<","condition":)" +
                               std::to_string(1000000000 + step++) + "}]");
}

// A brush step: a new filter and its count, and (with page) the first 100 rows.
void filter_steps(benchmark::State& state, bool page) {
    bench_world& w = world();
    w.call("clear_sort", w.with(w.proxy));
    int64_t number = 0;
    // Warm: one untimed step, so that the column is read as a server serving it for a while
    // reads it (from its contiguous copy).
    w.call("filter_data_by", next_filter_i_positive(w));
    w.call("get_filter_count", w.with(w.proxy));
    for (auto _ : state) {
        w.call("filter_data_by", next_filter_i_positive(w));
        number = w.call("get_filter_count", w.with(w.proxy))["number"].asInt64();
        if (page) {
            w.call("get_data",
                   w.with(w.proxy, R"("column_names":["i","d","c"],"max_row_num":100)"));
        }
    }
    state.counters["rows"] = static_cast<double>(number);
}

void BM_filter_count(benchmark::State& state) {
    filter_steps(state, false);
}
BENCHMARK(BM_filter_count)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_filter_count_page(benchmark::State& state) {
    filter_steps(state, true);
}
BENCHMARK(BM_filter_count_page)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// A new order each step (d descending, then ascending: the same cost), then a 100-row page at
// start.
void sort_and_page(benchmark::State& state, size_t start) {
    bench_world& w = world();
    w.call("clear_filter", w.with(w.proxy));
    static int step = 0;
    for (auto _ : state) {
        const bool descending = step++ % 2 == 0;
        w.call("sort_data_by", w.with(w.proxy, std::string(R"("conditions":[{"column_name":"d",
            "sort_type_id":")") + (descending ? "dsc" : "asc") +
                                                   R"("}])"));
        w.call("get_data", w.with(w.proxy, R"("column_names":["i","d","c"],"start_row_pos":)" +
                                               std::to_string(start) + R"(,"max_row_num":100)"));
    }
}

void BM_sort_first_page(benchmark::State& state) {
    sort_and_page(state, 0);
}
BENCHMARK(BM_sort_first_page)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The page at 5,000,000 is selected without ordering the rest of the list.
void BM_sort_middle_page(benchmark::State& state) {
    sort_and_page(state, 5000000);
}
BENCHMARK(BM_sort_middle_page)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_cached_page_at_5M(benchmark::State& state) {
    bench_world& w = world();
    for (auto _ : state) {
        w.call("get_data", w.with(w.sorted_proxy, R"("column_names":["i","d","c"],
            "start_row_pos":5000000,"max_row_num":100)"));
    }
}
BENCHMARK(BM_cached_page_at_5M)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

// --- the pieces, in process on a store of their own --------------------------------------------

struct local_store {
    std::string proxy;
    local_store() {
        boost::log::core::get()->set_logging_enabled(false);  // the pieces log nothing here
        const std::filesystem::path dir = world().dir / "local";
        std::filesystem::create_directories(dir);
        manager::initialize((dir / "persistent_data.db").string());
        manager::store_table_data("big", world().table_path, 10, true);
        manager::store_table_data_proxy("s", "c", "big", proxy);
        processor::set_parallel_max_num(2);
    }
};
local_store& local() {
    static local_store instance;
    return instance;
}

void BM_piece_filter_engine(benchmark::State& state) {
    const std::string proxy = local().proxy;
    processor::filter::dm_filter_condition_list conditions;
    conditions.push_back(std::make_unique<processor::filter::dm_gt>(size_t{0}, int64_t{0}));
    std::vector<size_t> rows;
    for (auto _ : state) processor::filter::dm_filter(proxy).filter(conditions, rows);
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_piece_filter_engine)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_piece_sort_engine(benchmark::State& state) {
    const std::string proxy = local().proxy;
    processor::sorter::dm_sort_condition_list keys;
    keys.push_back(std::make_unique<processor::sorter::dm_dsc>(size_t{1}));
    std::vector<size_t> rows;
    for (auto _ : state) {
        state.PauseTiming();
        rows.resize(k_rows);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        state.ResumeTiming();
        processor::sorter::dm_sorter(proxy).sort(keys, rows);
    }
}
BENCHMARK(BM_piece_sort_engine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_piece_store_row_list_10M(benchmark::State& state) {
    const std::string proxy = local().proxy;
    std::vector<size_t> rows(k_rows);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = rows.size() - 1 - i;
    for (auto _ : state) manager::store_proxy_index(proxy, rows);
}
BENCHMARK(BM_piece_store_row_list_10M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_piece_window_of_10M(benchmark::State& state) {
    const std::string proxy = local().proxy;
    std::vector<size_t> rows;
    uint64_t total = 0;
    for (auto _ : state) manager::load_proxy_index_window(proxy, 5'000'000, 100, rows, total);
    state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_piece_window_of_10M)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace

namespace {

// In process: opening the table and reading 100 rows x 3 columns at scattered rows, as a page of
// a sorted list does.
void BM_piece_open_and_read_page_cells(benchmark::State& state) {
    local();
    const std::vector<size_t> rows = scattered_page_rows();
    std::string text;
    for (auto _ : state) {
        qel::dm::processor::dm_ref_table table("big");
        for (size_t r : rows) {
            int64_t n;
            double v;
            table.get_int(r, 0, n);
            table.get_double(r, 1, v);
            table.get_category_value(r, 2, text);
        }
    }
}
BENCHMARK(BM_piece_open_and_read_page_cells)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->UseRealTime();

void BM_piece_get_data_page_at_5M(benchmark::State& state) {
    local();
    qel::dm::rpcf::dm_rpc_function_table::build();
    const std::string request =
        R"({"request_type":"get_data","request_id":"x","session_id":"s","request_param":{"proxy_id":")" +
        local().proxy +
        R"(","column_names":["i","d","c"],"start_row_pos":5000000,"max_row_num":100}})";
    for (auto _ : state) {
        qel::dm::rpcf::dm_rpc_parameter param("c");
        param.get_request().parse(request);
        qel::dm::rpcf::dm_rpc_function_table::create_function("get_data")->rpc_process(param);
        if (param.get_response().to_string().find("error_messages") != std::string::npos)
            std::abort();
    }
}
BENCHMARK(BM_piece_get_data_page_at_5M)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->UseRealTime();

}  // namespace

namespace {

// What the page's scattered rows cost at the bottom: map the file, touch one record per row,
// unmap.
void BM_piece_map_and_touch_page_rows(benchmark::State& state) {
    const std::string& path = world().table_path;
    const std::vector<size_t> rows = scattered_page_rows();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        auto* base = static_cast<const unsigned char*>(
            ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0));
        ::madvise(const_cast<unsigned char*>(base), static_cast<size_t>(st.st_size), MADV_RANDOM);
        int64_t sum = 0;
        for (size_t r : rows) {
            int32_t n;
            std::memcpy(&n, base + record_offset(r), 4);
            sum += n;
        }
        benchmark::DoNotOptimize(sum);
        ::munmap(const_cast<unsigned char*>(base), static_cast<size_t>(st.st_size));
        ::close(fd);
    }
}
BENCHMARK(BM_piece_map_and_touch_page_rows)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->UseRealTime();

void BM_piece_open_table_only(benchmark::State& state) {
    local();
    std::string text;
    for (auto _ : state) {
        qel::dm::processor::dm_ref_table table("big");
        table.get_category_value(0, 2, text);
    }
}
BENCHMARK(BM_piece_open_table_only)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

}  // namespace

namespace {

// The same records read with pread instead of a fresh mapping.
void BM_piece_pread_page_rows(benchmark::State& state) {
    const std::string& path = world().table_path;
    const std::vector<size_t> rows = scattered_page_rows();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        int64_t sum = 0;
        for (size_t r : rows) {
            int32_t n;
            if (::pread(fd, &n, sizeof n, static_cast<off_t>(record_offset(r))) != sizeof n) {
                std::abort();
            }
            sum += n;
        }
        benchmark::DoNotOptimize(sum);
        ::close(fd);
    }
}
BENCHMARK(BM_piece_pread_page_rows)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

}  // namespace
