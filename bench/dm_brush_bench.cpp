// One brushing interaction of the browser front end on a real public table, end to end over
// loopback with the client library against a real dm_server (2 engine threads), so that
// bench/peer/brush.mjs can time the same queries in DuckDB on the same rows.
//
// The table is vega-datasets' flights-3m (3,000,000 US flights of 2001): date (epoch seconds),
// delay (minutes), distance (miles) as int_t, origin and destination as category_t. It is written
// as CSV by bench/peer/flights.mjs and imported with dm_kcf by bench/run_brush_comparison.sh, into
// ${TMPDIR:-/tmp}/dm_bench_cache/flights_3m_v1.kcf (or the file named by DM_BRUSH_TABLE).
//
// The proxies are those web/js/app.js opens for its linked views: root on the table, focus under
// root (every brush), rows under focus (the table view), and one chart proxy per column under
// root (every brush but its own). The distance chart is brushed (a range kept through the run)
// and the user drags the brush of the delay chart: each step has a new delay range (so no list of
// an earlier step is found again), sent as the front end sends a range brush (">=" lo, "<=" hi,
// reals). A step of the whole interaction sends, one request at a time:
//   filter_data_by focus              delay and distance ranges
//   filter_data_by chart_distance     the delay range (every brush but the distance chart's own)
//   calc_histogram_data_by            distance on chart_distance, by_points: the 20 edges the
//                                     front end makes from the table's minimum and maximum
//                                     (calc_min_max_by on root), and get_data of its table
//   calc_summary_data_by_key          key origin, target delay on focus, and get_data of its table
//   get_filter_count                  rows
//   get_data                          the first 100 rows of rows, every column
// The result tables are dropped after each step (delete_proxy, unregister_table), untimed, as the
// front end drops them once its views are drawn.
//
//   BM_interaction     the whole step; counters: ms per request within the step
//   BM_filter_count    filter_data_by focus + get_filter_count focus
//   BM_histogram       filter_data_by chart_distance + the histogram and its table
//   BM_summary         filter_data_by focus + the summary and its table
//   BM_first_page      filter_data_by focus + get_data of the first 100 rows of rows
//
// Each benchmark runs untimed steps first (10, or DM_BRUSH_WARM_STEPS), as a server serving the
// table for a while would be warm (the columns read have their contiguous copies, the row lists
// their spare buffers); the first of them and their mean are reported as counters. With
// DM_BRUSH_ANSWERS set to a path, every step's brush and answers are written there, one JSON object
// a line, for the DuckDB peer to run the same steps and compare its answers. With DM_BRUSH_TRACE
// set, the timing of every list the server computed is printed to standard error when it stops.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dm_bench_server.h"

namespace {

std::string table_path() {
    if (const char* path = std::getenv("DM_BRUSH_TABLE")) return path;
    return (std::filesystem::temp_directory_path() / "dm_bench_cache" / "flights_3m_v1.kcf")
        .string();
}

// A real as JSON text that reads back as the same double.
std::string real(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

struct brush {
    double delay_lo, delay_hi, distance_lo, distance_hi;
};

// The distance brush stays; the delay brush moves by a fraction of a minute each step and
// widens a little, as a drag does.
brush brush_at(int step) {
    return {-12.37 + 0.731 * step, 31.6 + 1.113 * step, 250.5, 1480.25};
}

std::string range(const std::string& column, double lo, double hi) {
    return R"({"column_name":")" + column + R"(","condition_type_id":">=","condition":)" +
           real(lo) + R"(},{"column_name":")" + column +
           R"(","condition_type_id":"<=","condition":)" + real(hi) + "}";
}

struct bench_world : qel::dm::bench::bench_server {
    std::string root, focus, rows, chart_delay, chart_distance;
    std::vector<double> edges;  // the distance chart's bin edges (upper bounds)
    std::unique_ptr<std::ofstream> answers;
    int step = 0;

    bench_world() : bench_server(std::getenv("DM_BRUSH_TRACE") ? "trace" : "info") {
        const std::string path = table_path();
        if (!std::filesystem::exists(path)) {
            std::cerr << path << " is missing: bench/run_brush_comparison.sh writes it\n";
            std::abort();
        }
        if (const char* out = std::getenv("DM_BRUSH_ANSWERS")) {
            answers = std::make_unique<std::ofstream>(out);
        }
        const std::string table = register_table(path);
        root = create_proxy(table);
        focus = create_proxy(root);
        rows = create_proxy(focus);
        chart_delay = create_proxy(root);
        chart_distance = create_proxy(root);
        // The front end's bins of an integer column wider than 40 values: 20 of equal width from
        // the minimum to the maximum, the last edge the maximum itself.
        const Json::Value r = call("calc_min_max_by", with(root, R"("column_name":"distance")"));
        const Json::Value data = call(
            "get_data", with(r["proxy_id"].asString(), R"("column_names":["min","max"])"))["data"];
        drop(r);
        const double lo = data["min"][0].asDouble();
        const double hi = data["max"][0].asDouble();
        const double width = (hi - lo) / 20;
        for (int i = 1; i < 20; ++i) edges.push_back(lo + width * i);
        edges.push_back(hi);
        Json::Value line;
        line["piece"] = "edges";
        line["min"] = lo;
        line["max"] = hi;
        for (double e : edges) line["edges"].append(e);
        write(line);
        // The kept brush of the distance chart: the delay chart counts the rows within it.
        const brush b = brush_at(0);
        call("filter_data_by",
             with(chart_delay,
                  R"("conditions":[)" + range("distance", b.distance_lo, b.distance_hi) + "]"));
    }

    // With DM_BRUSH_TRACE set, the server logs at trace level and the timing of each list it
    // computed (basis read, filter, store; or found in memory) is printed when it stops.
    ~bench_world() {
        if (!std::getenv("DM_BRUSH_TRACE")) return;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind("dm_server", 0) != 0) continue;
            std::ifstream in(entry.path());
            std::string l;
            while (std::getline(in, l)) {
                const auto at = l.find("get_proxy_rows timing");
                if (at != std::string::npos) std::cerr << l.substr(at) << "\n";
            }
        }
    }
    // Drops a statistics result: its proxy and its table.
    void drop(const Json::Value& result) {
        call("delete_proxy", with(result["proxy_id"].asString()));
        call("unregister_table", R"({"table_id":")" + result["data_id"].asString() + R"("})");
    }

    void filter_focus(const brush& b) {
        call("filter_data_by",
             with(focus, R"("conditions":[)" + range("delay", b.delay_lo, b.delay_hi) + "," +
                             range("distance", b.distance_lo, b.distance_hi) + "]"));
    }
    void filter_chart_distance(const brush& b) {
        call("filter_data_by",
             with(chart_distance,
                  R"("conditions":[)" + range("delay", b.delay_lo, b.delay_hi) + "]"));
    }

    // The histogram of distance on chart_distance; its result to drop afterwards in `result`.
    Json::Value histogram(Json::Value& result) {
        std::string points;
        for (double e : edges) points += (points.empty() ? "" : ",") + real(e);
        Json::Value r = call("calc_histogram_data_by",
                             R"({"proxy_ids":[")" + chart_distance +
                                 R"("],"column_names":["distance"],"division":{"div_type_id":)"
                                 R"("by_points","div_value":[)" +
                                 points + "]}}");
        result["proxy_id"] = r["proxy_ids"][0];
        result["data_id"] = r["data_ids"][0];
        return call("get_data",
                    with(result["proxy_id"].asString(),
                         R"("column_names":["lower_bound","upper_bound","count"])"))["data"];
    }

    // The summary of delay by origin on focus; its result to drop afterwards in `result`.
    Json::Value summary(Json::Value& result) {
        result = call("calc_summary_data_by_key",
                      with(focus, R"("key_column_names":["origin"],"target_column_name":"delay")"));
        return call("get_data", with(result["proxy_id"].asString(),
                                     R"("column_names":["origin","count","sum","average",)"
                                     R"("variance"])"))["data"];
    }

    int64_t count() { return call("get_filter_count", with(rows))["number"].asInt64(); }

    Json::Value first_page() {
        return call("get_data",
                    with(rows, R"("column_names":["date","delay","distance","origin",)"
                               R"("destination"],"start_row_pos":0,"max_row_num":100)"))["data"];
    }

    // Starts a step: its brush, and the line of answers it fills.
    brush next(const char* piece, bool warm, Json::Value& line) {
        const brush b = brush_at(++step);
        line = Json::Value(Json::objectValue);
        line["piece"] = piece;
        line["step"] = step;
        line["warm"] = warm;
        line["delay_lo"] = b.delay_lo;
        line["delay_hi"] = b.delay_hi;
        line["distance_lo"] = b.distance_lo;
        line["distance_hi"] = b.distance_hi;
        return b;
    }
    void write(const Json::Value& line) {
        if (answers) *answers << Json::FastWriter().write(line) << std::flush;
    }
};

bench_world& world() {
    static bench_world instance;
    return instance;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Untimed steps before the timed ones (DM_BRUSH_WARM_STEPS, default 10): a server that has served
// the table for a while has its column copies and its spare row buffers; a fresh server's first
// steps are shown by the warm-up counters.
int warm_steps() {
    if (const char* n = std::getenv("DM_BRUSH_WARM_STEPS")) return std::max(1, std::atoi(n));
    return 10;
}

// Runs the untimed steps, then the timed ones; a step gets its brush and fills its answers.
// Counters: first_step_ms (the first untimed step) and warm_up_ms (their mean).
template <typename Step>
void steps(benchmark::State& state, const char* piece, Step step) {
    bench_world& w = world();
    Json::Value line;
    std::vector<Json::Value> drops;
    double warm_total = 0;
    for (int i = 0; i < warm_steps(); ++i) {
        drops.clear();
        const auto started = std::chrono::steady_clock::now();
        step(w.next(piece, true, line), line, drops);
        const double took = ms_since(started);
        if (i == 0) state.counters["first_step_ms"] = took;
        warm_total += took;
        for (const Json::Value& d : drops) w.drop(d);
        w.write(line);
    }
    state.counters["warm_up_ms"] = warm_total / warm_steps();
    for (auto _ : state) {
        drops.clear();
        step(w.next(piece, false, line), line, drops);
        state.PauseTiming();
        for (const Json::Value& d : drops) w.drop(d);
        w.write(line);
        state.ResumeTiming();
    }
}

void BM_interaction(benchmark::State& state) {
    const char* names[] = {"filter_focus", "filter_chart", "histogram", "summary", "count", "page"};
    double sums[6] = {};
    steps(state, "interaction", [&](const brush& b, Json::Value& line, auto& drops) {
        bench_world& w = world();
        double took[6];
        auto t = std::chrono::steady_clock::now();
        w.filter_focus(b);
        took[0] = ms_since(t);
        t = std::chrono::steady_clock::now();
        w.filter_chart_distance(b);
        took[1] = ms_since(t);
        t = std::chrono::steady_clock::now();
        Json::Value h;
        line["histogram"] = w.histogram(h);
        drops.push_back(h);
        took[2] = ms_since(t);
        t = std::chrono::steady_clock::now();
        Json::Value s;
        line["summary"] = w.summary(s);
        drops.push_back(s);
        took[3] = ms_since(t);
        t = std::chrono::steady_clock::now();
        line["count"] = w.count();
        took[4] = ms_since(t);
        t = std::chrono::steady_clock::now();
        line["page"] = w.first_page();
        took[5] = ms_since(t);
        if (!line["warm"].asBool()) {
            for (int i = 0; i < 6; ++i) sums[i] += took[i];
        }
    });
    for (int i = 0; i < 6; ++i) {
        state.counters[std::string(names[i]) + "_ms"] =
            sums[i] / static_cast<double>(state.iterations());
    }
}
BENCHMARK(BM_interaction)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_filter_count(benchmark::State& state) {
    steps(state, "filter_count", [](const brush& b, Json::Value& line, auto&) {
        bench_world& w = world();
        w.filter_focus(b);
        line["count"] = w.count();
    });
}
BENCHMARK(BM_filter_count)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_histogram(benchmark::State& state) {
    steps(state, "histogram", [](const brush& b, Json::Value& line, auto& drops) {
        bench_world& w = world();
        w.filter_chart_distance(b);
        Json::Value h;
        line["histogram"] = w.histogram(h);
        drops.push_back(h);
    });
}
BENCHMARK(BM_histogram)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_summary(benchmark::State& state) {
    steps(state, "summary", [](const brush& b, Json::Value& line, auto& drops) {
        bench_world& w = world();
        w.filter_focus(b);
        Json::Value s;
        line["summary"] = w.summary(s);
        drops.push_back(s);
    });
}
BENCHMARK(BM_summary)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_first_page(benchmark::State& state) {
    steps(state, "first_page", [](const brush& b, Json::Value& line, auto&) {
        bench_world& w = world();
        w.filter_focus(b);
        line["page"] = w.first_page();
    });
}
BENCHMARK(BM_first_page)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
