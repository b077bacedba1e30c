// Paging, filter and sort of a 10,000,000-row column file, end to end over loopback with the
// client library against a real dm_server (2 engine threads), and the pieces in process.
//
// The file (generated once per run, about 160 MB): n int_t (uniform 0..999,999), r double_t, c
// category_t with 100 distinct texts.
//
//   BM_raw_scan_n                  baseline: count n >= 500,000 straight from the mapped bytes
//   BM_filter_count_page           "filter_data_by" (n >= 500,000) + "get_filter_count" + a 100-row
//                                  "get_data" page (the filter and the store of a 5M-row list)
//   BM_sort_first_page             "sort_data_by" (r descending) + the first 100-row page
//   BM_cached_page_at_5M           a 100-row page at position 5,000,000 of a cached 10M-row list
//   BM_piece_filter_engine         in process: dm_filter alone (n >= 500,000)
//   BM_piece_sort_engine           in process: dm_sorter alone on the 10M positions (r descending)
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

#include "dm_client/dm_wire_client.h"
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

constexpr int32_t k_rows = 10'000'000;
constexpr int32_t k_threshold = 500'000;

std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The column file, row-major: n (int32), r (double), c (category id).
std::string write_table(const std::filesystem::path& dir) {
    const std::string path = (dir / "big.kcf").string();
    std::ofstream out(path, std::ios::binary);
    auto i32 = [&](int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
    i32(3);
    i32(k_rows);
    for (int32_t code : {2, 3, 1}) i32(code);
    out << "n\nr\nc\nzor2005rowformat";
    std::mt19937_64 random(42);
    std::vector<char> row(16);
    for (int32_t i = 0; i < k_rows; ++i) {
        const uint64_t bits = random();
        const int32_t n = static_cast<int32_t>(bits % 1'000'000);
        const double r = static_cast<double>((bits >> 20) % 100'000) / 100.0;
        const int32_t c = static_cast<int32_t>((bits >> 40) % 100);
        std::memcpy(row.data(), &n, 4);
        std::memcpy(row.data() + 4, &r, 8);
        std::memcpy(row.data() + 12, &c, 4);
        out.write(row.data(), 16);
    }
    out << "100\n";
    for (int i = 0; i < 100; ++i) out << i << ",category-" << i << "\n";
    if (!out) std::abort();
    return path;
}

struct bench_world {
    std::filesystem::path dir = make_dir();
    std::string table_path = write_table(dir);
    std::uint16_t port = 0;
    platform::dm_process server;
    dm_wire_client client;
    std::string proxy, sorted_proxy;
    int counter = 0;

    bench_world() {
        std::filesystem::create_directories(dir / "repository");
        std::string failed;
        platform::socket_handle s = platform::open_listener("127.0.0.1", 0, 1, failed);
        port = platform::local_port(s);
        platform::close_socket(s);
        const std::string ini = (dir / "dm_server.ini.json").string();
        std::ofstream(ini) << R"({"server_mode":"standalone","server_id":"bench","port":)" << port
                           << R"(,"bind_address":"127.0.0.1","thread_parallel_max_num":2,)"
                           << R"("repository":{"persisitent_data_url":")"
                           << (dir / "repository").string() << R"(","table_data_url":")"
                           << dir.string() << R"("},"log":{"level":"trace","file_url":")"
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
        sorted_proxy =
            call("create_proxy", R"({"ref_id":")" + table + R"("})")["proxy_id"].asString();
        call("sort_data_by", with(sorted_proxy, R"("conditions":[{"column_name":"r",
            "sort_type_id":"dsc"}])"));
        call("get_filter_count", with(sorted_proxy));  // computes and caches the 10M-row list
    }
    ~bench_world() {
        print_server_timings();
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

void BM_raw_scan_n(benchmark::State& state) {
    const std::string& path = world().table_path;
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    auto* base = static_cast<const unsigned char*>(
        ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0));
    const size_t header = 4 + 4 + 12 + 6 + 16;
    for (auto _ : state) {
        size_t count = 0;
        for (size_t i = 0; i < static_cast<size_t>(k_rows); ++i) {
            int32_t n;
            std::memcpy(&n, base + header + i * 16, 4);
            count += n >= k_threshold;
        }
        benchmark::DoNotOptimize(count);
    }
    ::munmap(const_cast<unsigned char*>(base), static_cast<size_t>(st.st_size));
    ::close(fd);
}
BENCHMARK(BM_raw_scan_n)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_filter_count_page(benchmark::State& state) {
    bench_world& w = world();
    int64_t number = 0;
    for (auto _ : state) {
        w.call("filter_data_by", w.with(w.proxy, R"("conditions":[{"column_name":"n",
            "condition_type_id":">=","condition":500000}])"));
        number = w.call("get_filter_count", w.with(w.proxy))["number"].asInt64();
        w.call("get_data", w.with(w.proxy, R"("column_names":["n","r","c"],"max_row_num":100)"));
    }
    state.counters["rows"] = static_cast<double>(number);
}
BENCHMARK(BM_filter_count_page)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_sort_first_page(benchmark::State& state) {
    bench_world& w = world();
    w.call("clear_filter", w.with(w.proxy));
    for (auto _ : state) {
        w.call("sort_data_by",
               w.with(w.proxy, R"("conditions":[{"column_name":"r","sort_type_id":"dsc"}])"));
        w.call("get_data", w.with(w.proxy, R"("column_names":["n","r","c"],"max_row_num":100)"));
    }
}
BENCHMARK(BM_sort_first_page)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_cached_page_at_5M(benchmark::State& state) {
    bench_world& w = world();
    for (auto _ : state) {
        w.call("get_data", w.with(w.sorted_proxy, R"("column_names":["n","r","c"],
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
    conditions.push_back(
        std::make_unique<processor::filter::dm_gteq>(size_t{0}, int64_t{k_threshold}));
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
    std::vector<size_t> rows(100);
    std::mt19937_64 random(7);
    for (size_t& r : rows) r = random() % k_rows;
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
        R"(","column_names":["n","r","c"],"start_row_pos":5000000,"max_row_num":100}})";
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
    std::vector<size_t> rows(100);
    std::mt19937_64 random(7);
    for (size_t& r : rows) r = random() % k_rows;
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
            std::memcpy(&n, base + 42 + r * 16, 4);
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
    std::vector<size_t> rows(100);
    std::mt19937_64 random(7);
    for (size_t& r : rows) r = random() % k_rows;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        int64_t sum = 0;
        for (size_t r : rows) {
            char record[16];
            if (::pread(fd, record, sizeof record, static_cast<off_t>(42 + r * 16)) != 16) {
                std::abort();
            }
            int32_t n;
            std::memcpy(&n, record, 4);
            sum += n;
        }
        benchmark::DoNotOptimize(sum);
        ::close(fd);
    }
}
BENCHMARK(BM_piece_pread_page_rows)->Unit(benchmark::kMicrosecond)->Iterations(50)->UseRealTime();

}  // namespace
