// The statistics operations in process: what is left after a failure, the log lines of
// failures, and summary groups of NaN keys (which no column file made by CSV import can hold).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::missing_real;

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

class dm_statistics_ops_test : public qel::dm::test::dm_rpcf_fixture {
  protected:
    void SetUp() override {
        dm_rpcf_fixture::SetUp();
        std::filesystem::create_directory(dir_.path() / "tables");
        qel::dm::util::dm_server_state::set_table_data_url("file://" + dir_.file("tables"));
        dm_persistent_data_manager::store_table_data("t", table_.path(), 10, true);
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", "t", all_);
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", "t", small_);
        run("filter_data_by", R"({"proxy_id":")" + small_ +
                                  R"(","conditions":[{"column_name":"r","condition_type_id":"<",
                                  "condition":10}]})");
    }

    // The derived files written so far, each checked to be registered.
    size_t registered_files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "tables")) {
            std::string id;
            EXPECT_TRUE(
                dm_persistent_data_manager::load_table_id("file://" + entry.path().string(), id))
                << entry.path();
            ++n;
        }
        return n;
    }

    dm_engine_test_table table_{{{"r", double_t, {}, {1, 2, 30}, {}}}};
    std::string all_, small_;
};

TEST_F(dm_statistics_ops_test, histogram_tables_saved_before_a_failure_are_removed_again) {
    const auto outcome =
        run("calc_histogram_data_by", R"({"proxy_ids":[")" + small_ + R"(",")" + all_ +
                                          R"("],"column_names":["r","r"],"division":{"div_type_id":
                                 "by_points","div_value":[5]}})");
    EXPECT_NE(outcome.response.find("value is too big: value=30"), std::string::npos)
        << outcome.response;
    // The first proxy's table was saved before the second proxy failed; it goes with the request.
    EXPECT_EQ(registered_files(), 0u);
    EXPECT_EQ(qel::dm::test::query_int(dm_persistent_data_manager::get_path(),
                                       "SELECT COUNT(*) FROM table_tbl WHERE is_external = 0"),
              0);
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_calc_histogram_data_by:203) )"),
              std::string::npos)
        << log_.text();
}

TEST_F(dm_statistics_ops_test, failures_before_the_first_table_save_nothing) {
    run("calc_boxplot_data_by", R"({"proxy_id":"unknown-proxy","column_name":"r"})");
    run("calc_summary_data_by_key",
        R"({"proxy_id":")" + all_ + R"(","key_column_names":["r"],"target_column_name":"x"})");
    run("calc_min_max_by", R"({"proxy_id":")" + all_ + R"(","column_name":"x"})");
    EXPECT_EQ(registered_files(), 0u);
    // A success saves exactly its table.
    run("calc_min_max_by", R"({"proxy_id":")" + all_ + R"(","column_name":"r"})");
    EXPECT_EQ(registered_files(), 1u);
    run("calc_boxplot_data_by", R"({"proxy_id":")" + all_ + R"(","column_name":"r"})");
    EXPECT_EQ(registered_files(), 4u);
}

// A NaN key equals no other key, itself included: each row with one is a group of its own, in
// the row list's order among the others, and the group's key cell holds the NaN (a missing key
// value stays one group).
TEST_F(dm_statistics_ops_test, summary_gives_each_nan_key_a_group_of_its_own) {
    const double nan = std::nan("");
    dm_engine_test_table keyed{
        {{"k", double_t, {}, {1, nan, 2, nan, nan, missing_real, 1, -missing_real}, {}},
         {"t", int_t, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}}},
        "keyed.kcf"};
    dm_persistent_data_manager::store_table_data("keyed", keyed.path(), 10, true);
    std::string proxy;
    dm_persistent_data_manager::store_table_data_proxy("S", "client-1", "keyed", proxy);

    const auto outcome = run("calc_summary_data_by_key", R"({"proxy_id":")" + proxy +
                                                             R"(","key_column_names":["k"],)"
                                                             R"("target_column_name":"t"})");
    const Json::Value answer = parse(outcome.response)["response_param"];
    ASSERT_TRUE(answer.isMember("data_id")) << outcome.response;
    const std::string data = run("get_data", R"({"proxy_id":")" + answer["proxy_id"].asString() +
                                                 R"(","column_names":["k","count","sum"]})")
                                 .response;
    EXPECT_EQ(compact(parse(data)["response_param"]["data"]),
              R"({"count":[2,1,1,1,1,2],"k":[1.0,null,2.0,null,null,null],)"
              R"("sum":[8.0,2.0,3.0,4.0,5.0,14.0]})")
        << data;
    // The NaN groups' keys are NaN; the missing values' group keeps a missing key.
    qel::dm::processor::dm_ref_table result(answer["data_id"].asString());
    const std::vector<int> nan_key = {0, 1, 0, 1, 1, 0};
    for (size_t row = 0; row < nan_key.size(); ++row) {
        double key = 0;
        const bool present = result.get_double(row, 0, key);
        EXPECT_EQ(present, row != 5) << row;
        EXPECT_EQ(std::isnan(key) ? 1 : 0, nan_key[row]) << row;
    }
}

// The summary by one category key equals, bit for bit, one pass over the list in order (groups in
// order of first sight, sums in that order), over long lists, filtered or whole, with missing
// targets, at 1, 2, 3 and 6 engine threads: a real target (NaN too), which one thread sums; an
// int target of small values, which the threads split; and an int target whose squares pass
// 2^53, which is summed again by one thread.
TEST_F(dm_statistics_ops_test, summary_by_a_category_key_is_one_pass_in_list_order) {
    constexpr size_t rows = 70000;
    struct target_case {
        const char* name;
        int type;
        // The target of a row from a random number; missing_real for a missing cell.
        double (*make)(uint64_t random);
    };
    const target_case cases[] = {
        {"real", double_t,
         [](uint64_t r) {
             const uint64_t pick = r % 50;
             return pick == 0   ? missing_real
                    : pick == 1 ? std::nan("")
                                : std::ldexp(static_cast<double>((r >> 8) % 100000), -7) - 300;
         }},
        {"small ints", int_t,
         [](uint64_t r) {
             return r % 50 == 0 ? missing_real : static_cast<double>((r >> 8) % 2001) - 1000;
         }},
        {"ints whose squares round", int_t,
         [](uint64_t r) {
             return r % 50 == 0 ? missing_real
                                : static_cast<double>((r >> 8) % 4000000001) - 2000000000;
         }},
    };
    for (const target_case& c : cases) {
        std::mt19937_64 rng(17);
        std::vector<std::string> keys;
        std::vector<double> targets;
        for (size_t r = 0; r < rows; ++r) {
            // Keys 300..399 first come in the second half, in the later threads' blocks.
            keys.push_back("k" + std::to_string(rng() % (r < rows / 2 ? 300 : 400)));
            targets.push_back(c.make(rng()));
        }
        qel::dm::test::engine_column target{"t", c.type, {}, {}, {}};
        for (double t : targets) {
            if (c.type == double_t) {
                target.reals.push_back(t);
            } else if (t == missing_real) {
                target.ints.push_back(std::nullopt);
            } else {
                target.ints.push_back(static_cast<int64_t>(t));
            }
        }
        const std::string file = std::string("keyed_") + std::to_string(&c - cases) + ".kcf";
        dm_engine_test_table keyed{{{"k", qel::dm::table::category_t, {}, {}, keys}, target}, file};
        dm_persistent_data_manager::store_table_data(file, keyed.path(), 10, true);
        std::string whole, filtered;
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", file, whole);
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", file, filtered);
        run("filter_data_by", R"({"proxy_id":")" + filtered +
                                  R"(","conditions":[{"column_name":"t","condition_type_id":">",
                                  "condition":-200}]})");

        for (const bool use_filter : {false, true}) {
            // The literal pass.
            std::vector<std::string> order;
            std::map<std::string, size_t> group_of;
            std::vector<double> sums, squares;
            std::vector<int64_t> counts;
            for (size_t r = 0; r < rows; ++r) {
                // The filter passes present values above the bound only.
                if (use_filter && (targets[r] == missing_real || !(targets[r] > -200))) continue;
                auto [it, added] = group_of.emplace(keys[r], order.size());
                if (added) {
                    order.push_back(keys[r]);
                    sums.push_back(0);
                    squares.push_back(0);
                    counts.push_back(0);
                }
                const size_t g = it->second;
                ++counts[g];
                // A missing cell adds nothing; NaN is a value.
                if (targets[r] != missing_real) {
                    sums[g] += targets[r];
                    squares[g] += targets[r] * targets[r];
                }
            }
            for (const size_t threads : {1, 2, 3, 6}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, " +
                             (use_filter ? "filtered" : "whole"));
                qel::dm::processor::set_parallel_max_num(threads);
                const auto outcome =
                    run("calc_summary_data_by_key",
                        R"({"proxy_id":")" + (use_filter ? filtered : whole) +
                            R"(","key_column_names":["k"],"target_column_name":"t"})");
                const Json::Value answer = parse(outcome.response)["response_param"];
                ASSERT_TRUE(answer.isMember("data_id")) << outcome.response;
                qel::dm::processor::dm_ref_table result(answer["data_id"].asString());
                ASSERT_EQ(result.get_row_num(), order.size());
                const size_t count_col = result.get_column_index("count");
                const size_t sum_col = result.get_column_index("sum");
                const size_t variance_col = result.get_column_index("variance");
                for (size_t g = 0; g < order.size(); ++g) {
                    std::string key;
                    result.get_category_value(g, 0, key);
                    int64_t count = 0;
                    double sum = 0, variance = 0;
                    result.get_int(g, count_col, count);
                    result.get_double(g, sum_col, sum);
                    result.get_double(g, variance_col, variance);
                    const double n = static_cast<double>(counts[g]);
                    const double average = sums[g] / n;
                    const double expected_variance = squares[g] / n - average * average;
                    ASSERT_EQ(key, order[g]) << g;
                    ASSERT_EQ(count, counts[g]) << g;
                    ASSERT_EQ(std::isnan(sum) ? 1 : 0, std::isnan(sums[g]) ? 1 : 0) << g;
                    if (!std::isnan(sums[g])) {
                        ASSERT_EQ(sum, sums[g]) << g;
                        ASSERT_EQ(variance, expected_variance) << g;
                    }
                }
            }
        }
    }
    qel::dm::processor::set_parallel_max_num(1);
}

}  // namespace
