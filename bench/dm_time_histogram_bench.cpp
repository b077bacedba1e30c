// A histogram of a time column against one of a numeric column of the same 3,000,000 rows, end to
// end over loopback against a real dm_server (2 engine threads). The rows are a year of flights
// in the form of the flights table: "at" holds ISO date-times ("2001-03-14 08:05:00", one a
// minute of 2001, in a scattered order), imported by the CSV import as a time column (seconds
// since 1970 UTC, with its metadata file), and "delay" whole minutes (int_t).
//
//   BM_time_histogram_by_month     "calc_histogram_data_by" by_points on at: the 12 month ends of
//                                  2001 in seconds (bins of unequal width, as calendar bins are)
//   BM_time_histogram_by_day       the same with the 365 day ends
//   BM_numeric_histogram_12_bins   by_points on delay: 12 bins of equal width over its range
//   BM_numeric_histogram_365_bins  the same with 365 bins
//   BM_raw_scan_at                 baseline: the month of every row counted straight from the
//                                  mapped bytes (one thread)
// The CSV and its column file are cached under ${TMPDIR:-/tmp}/dm_bench_cache (time_3m_v1.*).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dm_bench_server.h"
#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"

namespace {

namespace bench = qel::dm::bench;

constexpr size_t k_rows = 3000000;
constexpr int64_t k_year_start = 978307200;  // 2001-01-01 00:00:00 UTC
constexpr int64_t k_minutes = 365 * 24 * 60;

std::string cached_table() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "dm_bench_cache";
    std::filesystem::create_directories(dir);
    const std::string kcf = (dir / "time_3m_v1.kcf").string();
    if (std::filesystem::exists(kcf) &&
        std::filesystem::exists(qel::dm::kcf::kcf_sidecar_path(kcf))) {
        return kcf;
    }
    const std::string csv = (dir / "time_3m_v1.csv").string();
    {
        std::ofstream out(csv);
        out << "at,delay\n";
        char line[64];
        for (size_t r = 0; r < k_rows; ++r) {
            const int64_t minute = static_cast<int64_t>((r * 2654435761u) % k_minutes);
            const int64_t t = k_year_start + minute * 60;
            const int64_t days = t / 86400, second_of_day = t % 86400;
            // Civil date of a day count (proleptic Gregorian).
            int64_t z = days + 719468;
            const int64_t era = z / 146097, doe = z - era * 146097;
            const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
            const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
            const int64_t m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
            const int delay = static_cast<int>((r * 40503u) % 400) - 60;
            std::snprintf(line, sizeof line, "%04lld-%02lld-%02lld %02lld:%02lld:00,%d\n",
                          static_cast<long long>(y), static_cast<long long>(m),
                          static_cast<long long>(d), static_cast<long long>(second_of_day / 3600),
                          static_cast<long long>(second_of_day / 60 % 60), delay);
            out << line;
        }
    }
    const std::string partial = kcf + ".part";
    const qel::dm::kcf::dm_csv_import_result result = qel::dm::kcf::import_csv(csv, partial);
    if (result.sidecar.time_columns.size() != 1) std::abort();  // "at" must be a time column
    std::filesystem::rename(partial, kcf);
    qel::dm::kcf::write_kcf_sidecar(qel::dm::kcf::kcf_sidecar_path(kcf), result.sidecar);
    return kcf;
}

struct world {
    bench::bench_server server;
    std::string proxy;
    world() {
        proxy = server.create_proxy(server.register_table(cached_table()));
        // Warm: the columns read once, as a server serving the table for a while has them.
        server.call("calc_min_max_by", R"({"proxy_id":")" + proxy + R"(","column_name":"at"})");
        server.call("calc_min_max_by", R"({"proxy_id":")" + proxy + R"(","column_name":"delay"})");
    }
};

world& the_world() {
    static world* w = new world;
    return *w;
}

std::string histogram(const std::string& proxy, const char* column, const Json::Value& edges) {
    Json::Value p;
    p["proxy_ids"].append(proxy);
    p["column_names"].append(column);
    p["division"]["div_type_id"] = "by_points";
    p["division"]["div_value"] = edges;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 17;
    return Json::writeString(b, p);
}

// Calendar edges of 2001: the ends of its months or days, in seconds.
Json::Value calendar_edges(bool months) {
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    Json::Value edges(Json::arrayValue);
    int64_t t = k_year_start;
    for (int k = 0; k < (months ? 12 : 365); ++k) {
        t += (months ? month_days[k] : 1) * 86400;
        edges.append(static_cast<double>(t));
    }
    return edges;
}

Json::Value even_edges(double lo, double hi, int bins) {
    Json::Value edges(Json::arrayValue);
    for (int k = 1; k <= bins; ++k) edges.append(lo + (hi - lo) * k / bins);
    return edges;
}

void run_histogram(benchmark::State& state, const char* column, const Json::Value& edges) {
    world& w = the_world();
    const std::string param = histogram(w.proxy, column, edges);
    for (auto _ : state) {
        const Json::Value made = w.server.call("calc_histogram_data_by", param);
        state.PauseTiming();
        w.server.call("delete_proxy", R"({"proxy_id":")" + made["proxy_ids"][0].asString() + "\"}");
        w.server.call("unregister_table",
                      R"({"table_id":")" + made["data_ids"][0].asString() + "\"}");
        state.ResumeTiming();
    }
}

void BM_time_histogram_by_month(benchmark::State& state) {
    run_histogram(state, "at", calendar_edges(true));
}
void BM_time_histogram_by_day(benchmark::State& state) {
    run_histogram(state, "at", calendar_edges(false));
}
void BM_numeric_histogram_12_bins(benchmark::State& state) {
    run_histogram(state, "delay", even_edges(-60, 339, 12));
}
void BM_numeric_histogram_365_bins(benchmark::State& state) {
    run_histogram(state, "delay", even_edges(-60, 339, 365));
}

void BM_raw_scan_at(benchmark::State& state) {
    const std::string path = cached_table();
    qel::dm::kcf::dm_kcf_file file(path);
    const auto& meta = file.get_meta_info();
    const int fd = ::open(path.c_str(), O_RDONLY);
    const size_t size = std::filesystem::file_size(path);
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    const char* at =
        static_cast<const char*>(m) + meta.get_row_offset() + meta.get_column_offsets()[0];
    const uint64_t stride = meta.get_record_size();
    std::vector<uint64_t> counts(13, 0);
    for (auto _ : state) {
        for (size_t r = 0; r < k_rows; ++r) {
            double v;
            std::memcpy(&v, at + r * stride, 8);
            ++counts[std::min<size_t>(12,
                                      static_cast<size_t>((v - k_year_start) / (86400 * 30.5)))];
        }
        benchmark::DoNotOptimize(counts.data());
    }
    ::munmap(m, size);
}

}  // namespace

BENCHMARK(BM_raw_scan_at)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_numeric_histogram_12_bins)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_time_histogram_by_month)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_numeric_histogram_365_bins)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_time_histogram_by_day)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
