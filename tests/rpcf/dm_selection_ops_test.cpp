// The selection operations in process, where the store shows what the wire cannot: positions of a
// proxy on a derived table are stored as rows of its source table, and a refused request leaves
// the stored texts as they were.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using manager = persistent::dm_persistent_data_manager;

// Expected values go through this too, so the tests compare JSON trees and the spacing and key
// order of an answer do not matter.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

class dm_selection_ops_test : public ::testing::Test {
  protected:
    // The order matters: run() needs the built function table, and the store must be initialized
    // on db_ before tables and proxies go in. The two proxy calls fill p_ (on T) and q_ (on D,
    // with p_ as parent).
    void SetUp() override {
        rpcf::dm_rpc_function_table::build();
        manager::initialize(db_);
        // T: n = 0..4. D, derived from T: its rows are T's rows 4, 2, 0.
        const std::string t =
            dir_.write("t.kcf", make_kcf_file({{"n", 2, {0, 1, 2, 3, 4}, {}, {}}}));
        const std::string d = dir_.write("d.kcf", make_kcf_file({{"n", 2, {4, 2, 0}, {}, {}}}));
        manager::store_table_data("T", t, persistent::DM_DATASOURCE_TYPE_KCF, true);
        // The index list runs parallel to D's rows: position 0 is T's row 4, position 1 row 2,
        // position 2 row 0.
        manager::store_table_data_with_index("D", d, {4, 2, 0});
        manager::store_table_data_proxy("s1", "client", "T", p_);
        manager::store_table_data_proxy("s1", "client", "D", p_, q_);
    }

    // Calls the operation directly, without the request processor, and returns only the response
    // document. Both arguments are pasted in unescaped, so param_json must be a complete JSON
    // value.
    Json::Value run(const std::string& type, const std::string& param_json) {
        rpcf::dm_rpc_parameter param("client");
        param.get_request().parse(R"({"request_type":")" + type +
                                  R"(","request_id":"r1","session_id":"s1","request_param":)" +
                                  param_json + "}");
        rpcf::dm_rpc_function_table::create_function(type)->rpc_process(param);
        std::string text;
        param.get_response_text(text);
        return parse(text);
    }
    // The comma is written unconditionally, so rest must hold at least one member, without the
    // outer braces.
    std::string with(const std::string& proxy, const std::string& rest) {
        return R"({"proxy_id":")" + proxy + "\"," + rest + "}";
    }
    // Reads the database itself, not an answer. Several matching rows would come back joined by
    // '|', so an extra row fails an exact comparison.
    std::string stored(const std::string& proxy) {
        return query_text(db_,
                          "SELECT group_concat(condition_exp, '|') FROM condition_tbl WHERE "
                          "condition_type_id=30 AND proxy_id='" +
                              proxy + "'");
    }

    // Must stay declared before db_, whose initializer calls dir_.file(); members are initialized
    // in declaration order.
    dm_test_temp_dir dir_;
    std::string db_ = dir_.file("persistent_data.db");
    std::string p_, q_;
};

TEST_F(dm_selection_ops_test, positions_are_stored_as_rows_of_the_source_table) {
    // Ranges include both ends: [0,1] on D is positions 0 and 1, which are T's rows 4 and 2.
    const Json::Value answer =
        run("select_data_by", with(q_, R"("conditions":[{"row_ranges":[[0,1]]}])"));
    EXPECT_EQ(answer["response_param"]["changed"].asString(), "true");
    EXPECT_EQ(stored(q_), "{\"conditions\":[{\"rows\":[4,2],\"type\":121}],\"type\":100}\n");

    const Json::Value data = run("get_select_data", with(q_, R"("column_names":["n"])"));
    EXPECT_EQ(data["response_param"]["data"]["n"], parse("[4,2]")) << data;
    EXPECT_EQ(data["response_param"]["row_indexes"], parse("[0,1]")) << data;
    // Rows 4 and 2 of T are positions 4 and 2 of the parent's list.
    EXPECT_EQ(data["response_param"]["parent_row_indexes"], parse("[4,2]")) << data;

    // The parent's own rows 0 and 2 (T's rows): in D they are rows 2 and 1.
    run("select_data_by", with(p_, R"("conditions":[{"row_indexes":[2,0]}])"));
    // The request named [2,0] but [0,2] is stored: positions are put in order, not kept as sent.
    EXPECT_EQ(stored(p_), "{\"conditions\":[{\"rows\":[0,2],\"type\":121}],\"type\":100}\n");
    // D's own selection covers positions 0 and 1, the parent's covers 2 and 1. The union has 3
    // positions, with position 1 counted once; D's own selection alone would give 2 and an
    // intersection 1.
    EXPECT_EQ(run("get_select_data_count",
                  with(q_, R"("condition_column_names":[])"))["response_param"]["number"]
                  .asInt64(),
              3);
}

TEST_F(dm_selection_ops_test, a_refused_request_leaves_the_stored_selection) {
    run("select_data_by", with(p_, R"("conditions":[{"column_name":"n","values":[1]}])"));
    const std::string before = stored(p_);
    // With an empty text here, the comparisons below would hold even if nothing had ever been
    // stored.
    ASSERT_FALSE(before.empty());
    // Each request puts an acceptable condition before the bad one: a range past T's last row 4, a
    // negative row, a column T lacks, a string bound on a numeric column. Storing condition by
    // condition would therefore change the text, since no first condition equals the stored n = 1.
    const char* const refused[] = {
        R"("conditions":[{"column_name":"n","values":[2]},{"row_ranges":[[0,5]]}])",
        R"("conditions":[{"column_name":"n","lower_bound":1},{"row_indexes":[-1]}])",
        R"("conditions":[{"column_name":"n","values":[2]},{"column_name":"x","values":[1]}])",
        R"("conditions":[{"row_ranges":[[0,1]]},{"column_name":"n","upper_bound":"2"}])",
    };
    for (const char* conditions : refused) {
        const Json::Value answer = run("select_data_by", with(p_, conditions));
        EXPECT_TRUE(answer.isMember("error_messages")) << conditions;
        EXPECT_FALSE(answer.isMember("response_param")) << conditions;
        EXPECT_EQ(stored(p_), before) << conditions;
    }
}

}  // namespace
}  // namespace qel::dm::test
