// Derived tables in process (operations run through the dispatch table on a store of their own,
// no server): each against writing the same number of cells with the column-file writer alone,
// measured in the same run. Rows follow the formulas of dm_engine_bench_data.h; the row count is
// DM_DERIVED_BENCH_ROWS (default 1,000,000).
//
//   BM_baseline_write_cells     the writer alone: a prepared volatile table with the file's six
//                               columns over all rows (k int, i int, d real, c, g10, g10k
//                               category)
//   BM_sub_tables_10_groups     "make_sub_data_proxy_by_key" by g10 (10 texts)
//   BM_sub_tables_10000_groups  "make_sub_data_proxy_by_key" by g10k (10,000 texts)
//   BM_selection_as_table       "get_select_data_as_table" with every row selected
//   BM_merge_two_proxies        "make_merged_proxy_by_key" of two proxies on k (all keys in
//                               both), targets i and d; the result has four columns
//   BM_stack_two_targets        "make_stacked_proxy_by_key" key k, targets i and d, "stack"
//                               (two tables of three columns)
//
// Compare each with the baseline per cell written: the sub tables and the selection write the
// six columns of every row (the baseline's cells), the merge two thirds of them, the stack all of
// them twice over three columns (as many cells as the baseline).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <boost/log/core.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dm_engine_bench_data.h"
#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_server_state.h"

namespace {

using manager = qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::volatile_data::dm_volatile_table;

size_t row_count() {
    const char* text = std::getenv("DM_DERIVED_BENCH_ROWS");
    return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 1000000;
}

std::unique_ptr<dm_volatile_table> make_table(size_t rows) {
    namespace b = qel::dm::bench;
    auto t = std::make_unique<dm_volatile_table>();
    t->add_column(qel::dm::table::int_t, "k");
    t->add_column(qel::dm::table::int_t, "i");
    t->add_column(qel::dm::table::double_t, "d");
    t->add_column(qel::dm::table::category_t, "c");
    t->add_column(qel::dm::table::category_t, "g10");
    t->add_column(qel::dm::table::category_t, "g10k");
    std::string texts[b::engine_categories];
    for (unsigned id = 0; id < b::engine_categories; ++id) texts[id] = b::engine_text(id);
    for (size_t r = 0; r < rows; ++r) {
        int64_t i = 0;
        double d = 0;
        t->get_column(0)->append_int(static_cast<int64_t>(r));
        t->get_column(1)->append_int(
            b::engine_int(r, i) ? i : qel::dm::volatile_data::dm_volatile_column::kMissingInt);
        t->get_column(2)->append_double(
            b::engine_real(r, d) ? d : -std::numeric_limits<double>::infinity());
        t->get_column(3)->append_category(texts[b::engine_category(r)]);
        t->get_column(4)->append_category("g" +
                                          std::to_string(b::engine_hash(r, 0x27D4EB2Fu) % 10));
        t->get_column(5)->append_category("g" +
                                          std::to_string(b::engine_hash(r, 0x165667B1u) % 10000));
    }
    return t;
}

struct world {
    std::filesystem::path dir;
    size_t rows = row_count();
    std::unique_ptr<dm_volatile_table> table = make_table(rows);
    std::string proxy, proxy2;
    int written = 0;

    world() {
        boost::log::core::get()->set_logging_enabled(false);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dm_derived_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::filesystem::create_directories(dir / "tables");
        const std::string file = (dir / "t.kcf").string();
        qel::dm::kcf::dm_kcf_file_writer().write(file, *table);
        manager::initialize((dir / "persistent_data.db").string());
        qel::dm::util::dm_server_state::set_table_data_url("file://" + (dir / "tables").string());
        qel::dm::rpcf::dm_rpc_function_table::build();
        manager::store_table_data("bench-table", file, 10, true);
        manager::store_table_data_proxy("s", "c", "bench-table", proxy);
        manager::store_table_data_proxy("s", "c", "bench-table", proxy2);
        run("select_data_by", R"({"proxy_id":")" + proxy + R"(","conditions":[{"row_ranges":[[0,)" +
                                  std::to_string(rows - 1) + "]]}]}");
    }
    ~world() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Runs one request; a failure aborts.
    void run(const std::string& type, const std::string& request_param) {
        qel::dm::rpcf::dm_rpc_parameter param("bench-client");
        Json::Value envelope(Json::objectValue);
        envelope["request_type"] = type;
        envelope["request_id"] = "bench";
        envelope["session_id"] = "s";
        Json::Reader().parse(request_param, envelope["request_param"]);
        param.get_request().json() = envelope;
        qel::dm::rpcf::dm_rpc_function_table::create_function(type)->rpc_process(param);
        if (param.get_response().json().isMember("error_messages")) std::abort();
    }
};

world& the_world() {
    static world w;
    return w;
}

void report(benchmark::State& state, size_t cells) {
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(cells) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_baseline_write_cells(benchmark::State& state) {
    world& w = the_world();
    int n = 0;
    for (auto _ : state) {
        qel::dm::kcf::dm_kcf_file_writer().write(
            (w.dir / ("baseline_" + std::to_string(n++) + ".kcf")).string(), *w.table);
    }
    report(state, w.rows * 6);
}

void BM_sub_tables_10_groups(benchmark::State& state) {
    world& w = the_world();
    for (auto _ : state) {
        w.run("make_sub_data_proxy_by_key",
              R"({"proxy_id":")" + w.proxy + R"(","column_names":["g10"]})");
    }
    report(state, w.rows * 6);
}

void BM_sub_tables_10000_groups(benchmark::State& state) {
    world& w = the_world();
    for (auto _ : state) {
        w.run("make_sub_data_proxy_by_key",
              R"({"proxy_id":")" + w.proxy + R"(","column_names":["g10k"]})");
    }
    report(state, w.rows * 6);
}

void BM_selection_as_table(benchmark::State& state) {
    world& w = the_world();
    for (auto _ : state) w.run("get_select_data_as_table", R"({"proxy_id":")" + w.proxy + "\"}");
    report(state, w.rows * 6);
}

void BM_merge_two_proxies(benchmark::State& state) {
    world& w = the_world();
    const std::string param =
        R"({"target_tables":[{"proxy_id":")" + w.proxy +
        R"(","key_column_names":["k"],"target_column_names":["i"],"result_column_names":["x"]},)" +
        R"({"proxy_id":")" + w.proxy2 +
        R"(","key_column_names":["k"],"target_column_names":["d","c"],"result_column_names":["y","z"]}]})";
    for (auto _ : state) w.run("make_merged_proxy_by_key", param);
    report(state, w.rows * 4);
}

void BM_stack_two_targets(benchmark::State& state) {
    world& w = the_world();
    const std::string param = R"({"proxy_id":")" + w.proxy +
                              R"(","method":"stack","key_column_names":["k"],)" +
                              R"("target_column_names":["i","d"]})";
    for (auto _ : state) w.run("make_stacked_proxy_by_key", param);
    report(state, w.rows * 6);
}

BENCHMARK(BM_baseline_write_cells)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sub_tables_10_groups)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sub_tables_10000_groups)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_selection_as_table)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_merge_two_proxies)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_stack_two_targets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
