// Selections of the 10,000,000-row column file of the engine benchmarks (dm_engine_bench_data.h:
// i int_t, d double_t, c category_t with 100 texts), end to end over loopback with the client
// library against a real dm_server (2 engine threads), each beside the filter on the same column
// in the same run, and the engines alone in process.
//
//   BM_e2e_filter_i_in / BM_e2e_select_i_in
//       "filter_data_by" (i == one of 10 values) + "get_filter_count", against "select_data_by"
//       (i in the same 10 values) + "get_select_data_count"
//   BM_e2e_filter_i_range / BM_e2e_select_i_range
//       i >= -10000 and i <= 10000 (about a fifth of the rows), the same two ways
//   BM_e2e_select_row_ranges_1M
//       "select_data_by" with "row_ranges" [[2000000, 2999999]] + "get_select_data_count"
//   BM_e2e_select_i_in_new_proxy / BM_e2e_select_i_range_new_proxy /
//   BM_e2e_select_row_ranges_1M_new_proxy
//       the same selections, each iteration on a new proxy: the selection is computed every
//       time (on the same proxy, the second iteration finds the first's kept in memory)
//   BM_e2e_select_i_in_sorted
//       the value-set selection, each iteration on a new proxy under a proxy sorted by d (the
//       sorted list is kept before the timing; in list order its rows are scattered)
//   BM_e2e_select_i_range_filtered
//       the range selection on a new proxy filtered by d > 0 each iteration (half the rows, its
//       list computed before the timing: kept as a bitmap, which the selector walks)
//   BM_piece_filter_i_in / BM_piece_select_i_in / BM_piece_filter_i_range /
//   BM_piece_select_i_range
//       in process, tables kept open: the filter engine and the selector on the 10M positions
//   BM_piece_select_i_in_shuffled
//       the value-set selection through the 10M positions in a random order (the list of a proxy
//       sorted by a column of random values)
//   BM_piece_select_all_i_in / BM_piece_select_all_i_range
//       the selector over every row without the list of positions (a proxy without filters)
//   BM_piece_count_all_i_range
//       the same range counted without making the list (what get_select_data_count computes)
//   BM_piece_requests_row_ranges_1M
//       in process, on a store of its own: the requests of BM_e2e_select_row_ranges_1M without
//       the server (where their time goes can be profiled here)
//
// Each selection request adds a group; the proxy's groups are cleared between iterations outside
// the timing.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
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
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/selector/dm_selector.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace {

using namespace std::chrono_literals;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;
namespace platform = qel::dm::platform;
namespace processor = qel::dm::processor;

// Runs the same conditions as filters and as selections, first as JSON requests to a server and
// then directly on the engines, and reports the number of matching rows as a counter so that the
// two ways can be compared. The request benchmarks share one lazily started world with an unsorted
// and a sorted proxy, so they have to clear the filters and selections they leave behind. The last
// benchmark sends requests through the function table in this process and splits their time into
// selecting and counting.
const std::vector<int64_t> k_values = {-40000, -31234, -20000, -7, 0, 1, 999, 12345, 30000, 49999};
// The values of k_values as JSON text. Change both together, or the requests and the in-process
// engines would time different conditions.
const char* const k_values_json = "[-40000,-31234,-20000,-7,0,1,999,12345,30000,49999]";

struct bench_world : qel::dm::bench::bench_server {
    std::string table, proxy, sorted_proxy;

    bench_world() : bench_server("info") {
        table = register_table(qel::dm::bench::engine_file());
        proxy = create_proxy(table);
        sorted_proxy = create_proxy(table);
        call("sort_data_by", with(sorted_proxy, R"("conditions":[{"column_name":"d",
            "sort_type_id":"dsc"}])"));
        // A count orders nothing; a selection needs the whole ordered list, which it keeps.
        call("select_data_by", with(sorted_proxy, R"("conditions":[{"column_name":"i",
            "values":[1]}])"));
        call("get_select_data_count", with(sorted_proxy));
        call("clear_select", with(sorted_proxy));
    }
    // A new proxy under parent, without conditions of its own: its row list is the parent's,
    // found kept.
    std::string create_child(const std::string& parent) {
        return call("create_proxy", R"({"ref_id":")" + parent + R"("})")["proxy_id"].asString();
    }
};

bench_world& world() {
    // Built at the first call, so the set-up requests run when a benchmark first needs them and
    // not during static initialization.
    static bench_world instance;
    return instance;
}

// conditions is the text of a whole JSON array, pasted unquoted behind the "conditions" key. A
// selection left on the proxy by an earlier benchmark is cleared before the timing starts.
void e2e_filter(benchmark::State& state, const std::string& conditions) {
    bench_world& w = world();
    w.call("clear_select", w.with(w.proxy));
    int64_t number = 0;
    for (auto _ : state) {
        w.call("filter_data_by", w.with(w.proxy, R"("conditions":)" + conditions));
        number = w.call("get_filter_count", w.with(w.proxy))["number"].asInt64();
    }
    // The selection benchmarks use this same proxy, and a filter left on it could change the rows
    // they select from.
    w.call("clear_filter", w.with(w.proxy));  // after the timed loop
    state.counters["rows"] = static_cast<double>(number);
}

// on_new_proxy: each iteration selects on a proxy made for it, so that no selection computed
// before can be found again (the same selection of the same proxy is found kept in memory).
void e2e_select(benchmark::State& state, const std::string& proxy, const std::string& conditions,
                bool on_new_proxy = false) {
    bench_world& w = world();
    int64_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = on_new_proxy ? w.create_proxy(w.table) : proxy;
        w.call("clear_select", w.with(target));
        state.ResumeTiming();
        w.call("select_data_by", w.with(target, R"("conditions":)" + conditions));
        number = w.call("get_select_data_count", w.with(target))["number"].asInt64();
    }
    state.counters["rows"] = static_cast<double>(number);
}

void BM_e2e_filter_i_in(benchmark::State& state) {
    e2e_filter(state, std::string(R"([{"column_name":"i","condition_type_id":"==","condition":)") +
                          k_values_json + "}]");
}
void BM_e2e_select_i_in(benchmark::State& state) {
    e2e_select(state, world().proxy,
               std::string(R"([{"column_name":"i","values":)") + k_values_json + "}]");
}
void BM_e2e_filter_i_range(benchmark::State& state) {
    e2e_filter(state, R"([{"column_name":"i","condition_type_id":">=","condition":-10000},
        {"column_name":"i","condition_type_id":"<=","condition":10000}])");
}
void BM_e2e_select_i_range(benchmark::State& state) {
    e2e_select(state, world().proxy,
               R"([{"column_name":"i","lower_bound":-10000,"upper_bound":10000}])");
}
void BM_e2e_select_row_ranges_1M(benchmark::State& state) {
    e2e_select(state, world().proxy, R"([{"row_ranges":[[2000000,2999999]]}])");
}
void BM_e2e_select_i_in_new_proxy(benchmark::State& state) {
    e2e_select(state, "", std::string(R"([{"column_name":"i","values":)") + k_values_json + "}]",
               true);
}
void BM_e2e_select_i_range_new_proxy(benchmark::State& state) {
    e2e_select(state, "", R"([{"column_name":"i","lower_bound":-10000,"upper_bound":10000}])",
               true);
}
void BM_e2e_select_row_ranges_1M_new_proxy(benchmark::State& state) {
    e2e_select(state, "", R"([{"row_ranges":[[2000000,2999999]]}])", true);
}
void BM_e2e_select_i_range_filtered(benchmark::State& state) {
    bench_world& w = world();
    int64_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = w.create_proxy(w.table);
        w.call("filter_data_by", w.with(target, R"("conditions":[{"column_name":"d",
            "condition_type_id":">","condition":0}])"));
        w.call("get_filter_count", w.with(target));
        state.ResumeTiming();
        w.call(
            "select_data_by",
            w.with(
                target,
                R"("conditions":[{"column_name":"i","lower_bound":-10000,"upper_bound":10000}])"));
        number = w.call("get_select_data_count", w.with(target))["number"].asInt64();
    }
    state.counters["rows"] = static_cast<double>(number);
}
void BM_e2e_select_i_in_sorted(benchmark::State& state) {
    bench_world& w = world();
    const std::string conditions =
        std::string(R"([{"column_name":"i","values":)") + k_values_json + "}]";
    int64_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = w.create_child(w.sorted_proxy);
        state.ResumeTiming();
        w.call("select_data_by", w.with(target, R"("conditions":)" + conditions));
        number = w.call("get_select_data_count", w.with(target))["number"].asInt64();
    }
    state.counters["rows"] = static_cast<double>(number);
}

#define DM_E2E_ARGS Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()
BENCHMARK(BM_e2e_filter_i_in)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_in)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_filter_i_range)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_range)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_row_ranges_1M)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_range_filtered)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_in_new_proxy)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_range_new_proxy)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_row_ranges_1M_new_proxy)->DM_E2E_ARGS;
BENCHMARK(BM_e2e_select_i_in_sorted)->DM_E2E_ARGS;

// --- the engines alone, in process --------------------------------------------------------------

const std::vector<size_t>& all_positions() {
    // The identity list (entry 5 holds 5), built once and shared by the selector benchmarks. With
    // 8-byte entries it takes about 80 MB for the whole run.
    static const std::vector<size_t> rows = [] {
        std::vector<size_t> r(qel::dm::bench::engine_rows);
        for (size_t i = 0; i < r.size(); ++i) r[i] = i;
        return r;
    }();
    return rows;
}

void BM_piece_filter_i_in(benchmark::State& state) {
    // Matches the two engine threads of the server, so that these times can be set beside the
    // end-to-end ones.
    processor::set_parallel_max_num(2);
    processor::filter::dm_filter engine(qel::dm::bench::warm_engine_opener());
    processor::filter::dm_filter_condition_list conditions;
    processor::filter::dm_filter_condition_list children;
    for (int64_t v : k_values) {
        // Column 0 is i. The list owns its conditions through unique_ptr, so it can only be moved
        // into the dm_or below, not copied.
        children.push_back(std::make_unique<processor::filter::dm_eq>(size_t{0}, v));
    }
    conditions.push_back(std::make_unique<processor::filter::dm_or>(std::move(children)));
    std::vector<size_t> rows;
    for (auto _ : state) engine.filter(conditions, rows);
    state.counters["rows"] = static_cast<double>(rows.size());
}

// The 10M positions in a fixed random order: the row list of a proxy sorted by a column of
// random values.
const std::vector<size_t>& shuffled_positions() {
    static const std::vector<size_t> rows = [] {
        std::vector<size_t> r = all_positions();
        std::mt19937_64 random(20270104);
        std::shuffle(r.begin(), r.end(), random);
        return r;
    }();
    return rows;
}

// over_list: through the list of all 10M positions (list, or in ascending order); else over every
// row without a list. count_only: the count without the list.
void run_selector(benchmark::State& state,
                  std::unique_ptr<processor::selector::dm_selector_condition> condition,
                  bool over_list = true, bool count_only = false,
                  const std::vector<size_t>* list = nullptr) {
    processor::set_parallel_max_num(2);
    processor::selector::dm_selector engine(qel::dm::bench::warm_engine_opener());
    processor::selector::dm_selector_condition_list children;
    children.push_back(std::move(condition));
    processor::selector::dm_selector_condition_list conditions;
    conditions.push_back(
        std::make_unique<processor::selector::dm_column_selectors>(std::move(children)));
    const std::vector<size_t>& positions = list != nullptr ? *list : all_positions();
    std::vector<size_t> rows;
    std::vector<processor::selector::dm_selector_condition*> raw{conditions[0].get()};
    size_t count = 0;
    for (auto _ : state) {
        if (count_only) {
            count = over_list ? engine.count(raw, positions) : engine.count_all_rows(raw);
        } else if (over_list) {
            engine.select(conditions, positions, rows);
        } else {
            engine.select_all_rows(raw, rows);
        }
    }
    state.counters["rows"] = static_cast<double>(count_only ? count : rows.size());
}

void BM_piece_select_i_in(benchmark::State& state) {
    // The condition gets a copy of its own because k_values is const and shared.
    run_selector(state, std::make_unique<processor::selector::dm_column_value_in>(
                            size_t{0}, std::vector<int64_t>(k_values)));
}

void BM_piece_select_i_in_shuffled(benchmark::State& state) {
    run_selector(state,
                 std::make_unique<processor::selector::dm_column_value_in>(
                     size_t{0}, std::vector<int64_t>(k_values)),
                 true, false, &shuffled_positions());
}

void BM_piece_select_all_i_in(benchmark::State& state) {
    run_selector(state,
                 std::make_unique<processor::selector::dm_column_value_in>(
                     size_t{0}, std::vector<int64_t>(k_values)),
                 false);
}

void BM_piece_filter_i_range(benchmark::State& state) {
    processor::set_parallel_max_num(2);
    processor::filter::dm_filter engine(qel::dm::bench::warm_engine_opener());
    processor::filter::dm_filter_condition_list conditions;
    // Entries of the outer list must all hold, so the two bounds stand side by side without a
    // dm_or around them.
    conditions.push_back(std::make_unique<processor::filter::dm_gteq>(size_t{0}, int64_t{-10000}));
    conditions.push_back(std::make_unique<processor::filter::dm_lteq>(size_t{0}, int64_t{10000}));
    std::vector<size_t> rows;
    for (auto _ : state) engine.filter(conditions, rows);
    state.counters["rows"] = static_cast<double>(rows.size());
}

void BM_piece_select_i_range(benchmark::State& state) {
    auto range = std::make_unique<processor::selector::dm_column_value_range>(size_t{0});
    range->set_lower_bound(-10000);
    range->set_upper_bound(10000);
    run_selector(state, std::move(range));
}

void BM_piece_select_all_i_range(benchmark::State& state) {
    auto range = std::make_unique<processor::selector::dm_column_value_range>(size_t{0});
    range->set_lower_bound(-10000);
    range->set_upper_bound(10000);
    run_selector(state, std::move(range), false);
}

void BM_piece_count_all_i_range(benchmark::State& state) {
    auto range = std::make_unique<processor::selector::dm_column_value_range>(size_t{0});
    range->set_lower_bound(-10000);
    range->set_upper_bound(10000);
    run_selector(state, std::move(range), false, true);
}

#define DM_PIECE_ARGS Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(BM_piece_filter_i_in)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_select_i_in)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_select_i_in_shuffled)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_select_all_i_in)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_filter_i_range)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_select_i_range)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_select_all_i_range)->DM_PIECE_ARGS;
BENCHMARK(BM_piece_count_all_i_range)->DM_PIECE_ARGS;

struct local_store {
    std::string proxy;
    local_store() {
        const std::filesystem::path dir = world().dir / "local";
        std::filesystem::create_directories(dir);
        qel::dm::persistent::dm_persistent_data_manager::initialize(
            (dir / "persistent_data.db").string());
        qel::dm::persistent::dm_persistent_data_manager::store_table_data(
            "big", qel::dm::bench::engine_file(), 10, true);
        qel::dm::persistent::dm_persistent_data_manager::store_table_data_proxy("s", "c", "big",
                                                                                proxy);
        qel::dm::rpcf::dm_rpc_function_table::build();
    }
    std::string call(const std::string& type, const std::string& param) {
        qel::dm::rpcf::dm_rpc_parameter p("c");
        p.get_request().parse(R"({"request_type":")" + type +
                              R"(","request_id":"x","session_id":"s","request_param":)" + param +
                              "}");
        qel::dm::rpcf::dm_rpc_function_table::create_function(type)->rpc_process(p);
        std::string response;
        p.get_response_text(response);
        if (response.find("error_messages") != std::string::npos) std::abort();
        return response;
    }
};

void BM_piece_requests_row_ranges_1M(benchmark::State& state) {
    static local_store store;
    processor::set_parallel_max_num(2);
    const std::string proxy = bench_world::with(store.proxy);
    // Sums over all iterations, kept beside the benchmark's own timing because that gives only the
    // total of the two requests.
    double select_ms = 0, count_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.call("clear_select", proxy);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        store.call(
            "select_data_by",
            bench_world::with(store.proxy, R"("conditions":[{"row_ranges":[[2000000,2999999]]}])"));
        // t1 ends the selection and starts the count, so the two parts meet without a gap.
        const auto t1 = std::chrono::steady_clock::now();
        store.call("get_select_data_count", proxy);
        select_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        count_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1)
                        .count();
    }
    // The mean per iteration: sums of 30 ms over 3 iterations are reported as 10.
    state.counters["select_ms"] = select_ms / static_cast<double>(state.iterations());
    state.counters["count_ms"] = count_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_piece_requests_row_ranges_1M)->DM_PIECE_ARGS;

}  // namespace

int main(int argc, char** argv) {
    boost::log::core::get()->set_logging_enabled(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Called with its result dropped, so that the work of providing the data file is done before
    // the first benchmark and not inside one.
    qel::dm::bench::engine_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
