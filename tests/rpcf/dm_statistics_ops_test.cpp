// The statistics operations in process: what stays registered after a failure, and the log lines
// of failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::table::double_t;
using qel::dm::test::dm_engine_test_table;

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

TEST_F(dm_statistics_ops_test, histogram_tables_saved_before_a_failure_stay_registered) {
    const auto outcome =
        run("calc_histogram_data_by", R"({"proxy_ids":[")" + small_ + R"(",")" + all_ +
                                          R"("],"column_names":["r","r"],"division":{"div_type_id":
                                 "by_points","div_value":[5]}})");
    EXPECT_NE(outcome.response.find("value is too big: value=30"), std::string::npos)
        << outcome.response;
    EXPECT_EQ(registered_files(), 1u);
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

}  // namespace
