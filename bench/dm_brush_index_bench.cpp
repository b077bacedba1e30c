// Brush indexes on the 10,000,000-row engine table (dm_engine_bench_data.h: i int_t, d double_t,
// c category_t with 100 texts), end to end over loopback against a real dm_server (2 engine
// threads), so that bench/peer/peer.mjs can time the same counts in DuckDB on the same rows.
//
// The definition is a brush on d (the active chart, 1000 bins over its range) against six linked
// charts: i by 24 and by 48 edges (the second with d's sums), d by 24 edges, c by two sets of 15
// keys (the second with i's sums), and the other brushes i in [-20000, 30000] and c among 30
// texts.
//
//   BM_raw_scan_bins       baseline: the bins of i, d and c of every row, counted straight from
//                          the mapped bytes (one thread): the bytes an index build reads
//   BM_build               "make_brush_index", a new index each time (the active edges move)
//   BM_step                "get_brush_counts" of a built index, a new range of bins each time
//   BM_exact_step          the same counts through the exact path: for each of the six charts,
//                          "filter_data_by" (the brush's range of d and the other brushes) and
//                          "calc_histogram_data_by" / "calc_summary_data_by_key", and the result
//                          table read with "get_data"
//   counters: bytes (of the index), answer_bytes (of a step's answer)
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm_bench_server.h"
#include "dm_engine_bench_data.h"

namespace {

namespace bench = qel::dm::bench;

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 17;
    return Json::writeString(b, v);
}

Json::Value edges(double first, double last, int bins) {
    Json::Value out(Json::arrayValue);
    for (int k = 0; k <= bins; ++k) out.append(first + (last - first) * k / bins);
    return out;
}

// by_points edges: the upper ends of bins of equal width over [first, last].
Json::Value upper_edges(double first, double last, int bins) {
    Json::Value out(Json::arrayValue);
    for (int k = 1; k <= bins; ++k) out.append(first + (last - first) * k / bins);
    return out;
}

Json::Value texts(unsigned from, unsigned count) {
    Json::Value out(Json::arrayValue);
    for (unsigned id = from; id < from + count; ++id) out.append(bench::engine_text(id));
    return out;
}

constexpr int active_bins = 1000;
constexpr double d_first = -50000, d_last = 75000;

struct world {
    bench::bench_server server;
    std::string table, proxy;
    Json::Value definition;

    world() {
        table = server.register_table(bench::engine_file());
        proxy = server.create_proxy(table);
        Json::Value& d = definition;
        d["proxy_id"] = proxy;
        d["active"]["column_name"] = "d";
        d["active"]["edges"] = edges(d_first, d_last, active_bins);
        Json::Value i_range;
        i_range["column_name"] = "i";
        i_range["lower_bound"] = -20000;
        i_range["upper_bound"] = 30000;
        d["brushes"].append(i_range);
        Json::Value c_values;
        c_values["column_name"] = "c";
        c_values["values"] = texts(0, 30);
        d["brushes"].append(c_values);
        const auto view = [&](const char* column, const Json::Value& bins, const char* kind,
                              const char* target) {
            Json::Value v;
            v["column_name"] = column;
            v[kind] = bins;
            if (target != nullptr) v["target_column_name"] = target;
            d["views"].append(v);
        };
        view("i", upper_edges(-50000, 50000, 24), "edges", nullptr);
        view("i", upper_edges(-50000, 50000, 48), "edges", "d");
        view("d", upper_edges(d_first, d_last, 24), "edges", nullptr);
        view("c", texts(0, 15), "keys", nullptr);
        view("c", texts(40, 15), "keys", "i");
        // A sixth chart on c: the keys every other chart of c does not show.
        view("c", texts(60, 15), "keys", nullptr);
    }
};

world& the_world() {
    static world* w = new world;  // one server for every benchmark
    return *w;
}

void BM_raw_scan_bins(benchmark::State& state) {
    const bench::raw_column i = bench::engine_raw(0), d = bench::engine_raw(1),
                            c = bench::engine_raw(2);
    std::vector<uint64_t> counts(size_t{active_bins} * 100, 0);
    for (auto _ : state) {
        for (size_t r = 0; r < bench::engine_rows; ++r) {
            int32_t iv, cv;
            double dv;
            std::memcpy(&iv, i.p + r * i.stride, 4);
            std::memcpy(&dv, d.p + r * d.stride, 8);
            std::memcpy(&cv, c.p + r * c.stride, 4);
            const auto a = static_cast<size_t>((dv - d_first) * (active_bins / (d_last - d_first)));
            if (a < static_cast<size_t>(active_bins) && iv > -20000 && cv < 100) {
                ++counts[a * 100 + static_cast<size_t>(cv)];
            }
        }
        benchmark::DoNotOptimize(counts.data());
    }
}

void BM_build(benchmark::State& state) {
    world& w = the_world();
    int n = 0;
    for (auto _ : state) {
        Json::Value d = w.definition;
        // A new index each time: the active edges move by a little.
        d["active"]["edges"] = edges(d_first - ++n, d_last, active_bins);
        const Json::Value answer = w.server.call("make_brush_index", compact(d));
        state.counters["bytes"] = answer["bytes"].asDouble();
    }
}

void BM_step(benchmark::State& state) {
    world& w = the_world();
    w.server.call("make_brush_index", compact(w.definition));
    int n = 0;
    for (auto _ : state) {
        Json::Value d = w.definition;
        const int first = (n * 37) % 500;
        d["first_bin"] = first;
        d["last_bin"] = first + 100 + (n * 13) % 300;
        ++n;
        const Json::Value answer = w.server.call("get_brush_counts", compact(d));
        benchmark::DoNotOptimize(answer);
        state.counters["answer_bytes"] = static_cast<double>(compact(answer).size());
    }
}

void BM_exact_step(benchmark::State& state) {
    world& w = the_world();
    const Json::Value& def = w.definition;
    std::vector<std::string> proxies;
    for (Json::ArrayIndex v = 0; v < def["views"].size(); ++v) {
        proxies.push_back(w.server.create_proxy(w.table));
    }
    int n = 0;
    for (auto _ : state) {
        const int first = (n * 37) % 500, last = first + 100 + (n * 13) % 300;
        ++n;
        const Json::Value& a = def["active"]["edges"];
        for (Json::ArrayIndex v = 0; v < def["views"].size(); ++v) {
            const Json::Value& view = def["views"][v];
            Json::Value conditions(Json::arrayValue);
            const auto add = [&](const char* column, const char* op, const Json::Value& value) {
                Json::Value c;
                c["column_name"] = column;
                c["condition_type_id"] = op;
                c["condition"] = value;
                conditions.append(c);
            };
            add("d", ">=", a[first]);
            add("d", "<", a[last + 1]);
            if (view["column_name"] != "i") {
                add("i", ">=", -20000);
                add("i", "<=", 30000);
            }
            if (view["column_name"] != "c") add("c", "==", def["brushes"][1]["values"]);
            Json::Value filter;
            filter["proxy_id"] = proxies[v];
            filter["conditions"] = conditions;
            w.server.call("filter_data_by", compact(filter));
            Json::Value made;
            if (view.isMember("edges")) {
                Json::Value h;
                h["proxy_ids"].append(proxies[v]);
                h["column_names"].append(view["column_name"]);
                h["division"]["div_type_id"] = "by_points";
                h["division"]["div_value"] = view["edges"];
                made = w.server.call("calc_histogram_data_by", compact(h));
                made["proxy_id"] = made["proxy_ids"][0];
                made["data_id"] = made["data_ids"][0];
            } else {
                Json::Value s;
                s["proxy_id"] = proxies[v];
                s["key_column_names"].append(view["column_name"]);
                s["target_column_name"] =
                    view.isMember("target_column_name") ? view["target_column_name"] : "i";
                made = w.server.call("calc_summary_data_by_key", compact(s));
            }
            Json::Value read;
            read["proxy_id"] = made["proxy_id"];
            read["column_names"].append("count");
            benchmark::DoNotOptimize(w.server.call("get_data", compact(read)));
            state.PauseTiming();
            w.server.call("delete_proxy", R"({"proxy_id":")" + made["proxy_id"].asString() + "\"}");
            w.server.call("unregister_table",
                          R"({"table_id":")" + made["data_id"].asString() + "\"}");
            state.ResumeTiming();
        }
    }
}

}  // namespace

BENCHMARK(BM_raw_scan_bins)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_build)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_step)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_exact_step)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
