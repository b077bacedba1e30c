// The derived-table operations in process: the key values their events carry, NaN keys, what
// is left after a failure, and the log lines of failures.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;

// The result of the parse is dropped, so text that is not JSON only shows later, when a caller
// misses the members it reads.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// An empty indentation makes the writer leave out line breaks and spaces, so the array of 1 and
// null comes out as [1,null] and can be compared as plain text.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Shared ground of the tests: five input rows registered as table "t" with one proxy on them, and
// a directory of its own for the derived tables, so that the files an operation leaves behind can
// be counted. The small fixed tests use this table and proxy; the two random tests register tables
// of their own next to it.
class dm_derived_tables_ops_test : public qel::dm::test::dm_rpcf_fixture {
  protected:
    void SetUp() override {
        dm_rpcf_fixture::SetUp();
        // The directory starts empty and the input table is not stored in it, which is why a count
        // of 0 can stand for "nothing was written".
        std::filesystem::create_directory(dir_.path() / "tables");
        qel::dm::util::dm_server_state::set_table_data_url("file://" + dir_.file("tables"));
        // The table has to be registered before the proxy, which refers to it by its id "t". The
        // call on the next line fills proxy_ with the id that the requests then name.
        dm_persistent_data_manager::store_table_data("t", table_.path(), 10, true);
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", "t", proxy_);
    }

    // The derived files written so far, each checked to be registered.
    size_t registered_files() const {
        // Counts the files and looks up a record for each one. A record whose file is gone is not
        // noticed here, since the walk starts from the directory.
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "tables")) {
            std::string id;
            // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not
            // compile in a function that returns the count.
            EXPECT_TRUE(
                dm_persistent_data_manager::load_table_id("file://" + entry.path().string(), id))
                << entry.path();
            ++n;
        }
        return n;
    }

    // Runs a request with the given session id.
    qel::dm::server::dm_request_outcome run_in_session(const std::string& session,
                                                       const std::string& type,
                                                       const std::string& param) {
        // The pieces are joined without escaping: session and type must not contain quotes, and
        // param must already be a complete JSON value.
        const std::string text = R"({"session_id":")" + session + R"(","request_type":")" + type +
                                 R"(","request_id":"R1","request_param":)" + param + "}";
        qel::dm::server::dm_request_outcome outcome;
        qel::dm::server::dm_request_processor().process("client-1", text, outcome);
        return outcome;
    }

    // The "key_column_values" of each new proxy of a "make_sub_data_proxy_by_key" event, in
    // group order, each as compact JSON.
    static std::vector<std::string> keys_in_order(const std::string& event) {
        const Json::Value e = parse(event);
        std::vector<std::string> out;
        // "keys" is an object indexed by proxy id, and its members do not keep the order of the
        // groups. The array "proxy_ids" does, so the walk goes through it.
        for (const Json::Value& id : e["response_param"]["proxy_ids"]) {
            out.push_back(compact(e["response_param"]["keys"][id.asString()]));
        }
        return out;
    }

    // nan and inf must stay declared above table_: members are initialised in the order of their
    // declaration, and the initialiser of table_ reads both.
    const double nan = std::nan("");
    // Infinity is how a missing real is written into the test tables; a NaN, in contrast, is a
    // value that is present.
    const double inf = std::numeric_limits<double>::infinity();
    // Row 3 is the row of gaps: a missing integer, an empty text and a missing real. Rows 0 and 2
    // agree on k and c, as do rows 1 and 4, but neither pair agrees on r, where rows 0 and 4
    // belong together.
    dm_engine_test_table table_{{{"k", int_t, {1, 2, 1, std::nullopt, 2}, {}, {}},
                                 {"c", category_t, {}, {}, {"a", "b", "a", "", "b"}},
                                 {"r", double_t, {}, {0.5, nan, nan, inf, 0.5}, {}}}};
    std::string proxy_;
};

// Groups are numbered by the first row that has their key. For "k" the rows 0 to 4 hold 1, 2, 1,
// missing, 2, which gives the groups {0,2}, {1,4} and {3} and the keys 1, 2 and null. Without key
// columns all five rows fall into one group.
TEST_F(dm_derived_tables_ops_test, sub_data_keys_follow_the_groups) {
    struct key_case {
        const char* what;
        const char* columns;
        std::vector<std::string> keys;
    };
    const std::vector<key_case> cases = {
        {"integer keys; a missing one is null", R"(["k"])", {"[1]", "[2]", "[null]"}},
        {"NaN keys: each row a group of its own; missing reals null",
         R"(["r"])",
         {"[0.5]", "[null]", "[null]", "[null]"}},
        {"two keys", R"(["c","k"])", {"[\"a\",1]", "[\"b\",2]", "[\"\",null]"}},
        {"no keys: one group with empty key values", "[]", {"[]"}},
    };
    // The response of a successful request is just an empty object; the ids and key values of the
    // groups are read from the event.
    for (const key_case& c : cases) {
        const auto outcome =
            run("make_sub_data_proxy_by_key",
                R"({"proxy_id":")" + proxy_ + R"(","column_names":)" + c.columns + "}");
        EXPECT_EQ(outcome.response, "{}\n") << c.what;
        EXPECT_EQ(keys_in_order(outcome.event), c.keys) << c.what << "\n" << outcome.event;
    }
}

// In the key values, NaN and missing are both null, so three of the four groups look the same
// there. Only the index arrays show which source rows each group took.
TEST_F(dm_derived_tables_ops_test, sub_data_nan_rows_keep_their_own_rows) {
    const auto outcome = run("make_sub_data_proxy_by_key",
                             R"({"proxy_id":")" + proxy_ + R"(","column_names":["r"]})");
    const Json::Value e = parse(outcome.event);
    // An ASSERT, because the loop below reads four entries of "data_ids".
    ASSERT_EQ(e["response_param"]["proxy_ids"].size(), 4u) << outcome.event;
    // Groups: 0.5 (rows 0 and 4), NaN (row 1), NaN (row 2), missing (row 3).
    const std::vector<std::vector<size_t>> expected = {{0, 4}, {1}, {2}, {3}};
    for (Json::ArrayIndex g = 0; g < 4; ++g) {
        std::vector<size_t> index;
        // The index array of a child table lists the rows of the source table it was made from, in
        // the order of the child's rows.
        dm_persistent_data_manager::load_table_index(e["response_param"]["data_ids"][g].asString(),
                                                     index);
        EXPECT_EQ(index, expected[g]) << g;
    }
}

// Guards the clean-up after a failure halfway: a group's table is already on disk when storing its
// proxy is refused, and it must not stay behind.
TEST_F(dm_derived_tables_ops_test, groups_saved_before_a_failure_are_removed_again) {
    // The empty session fails when the first child proxy is stored, after its table was saved:
    // the table's record and file go with the failed request.
    const auto outcome = run_in_session("", "make_sub_data_proxy_by_key",
                                        R"({"proxy_id":")" + proxy_ + R"(","column_names":["k"]})");
    EXPECT_NE(outcome.response.find("DM_SYS_SESSION_ID_IS_INVALID"), std::string::npos)
        << outcome.response;
    EXPECT_EQ(registered_files(), 0u);
    // The position is compared as text, number included, so a log line that names another place
    // does not match. The raw string keeps the backslashes as they stand.
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_make_sub_data_proxy_by_key:95) )"),
              std::string::npos)
        << log_.text();
}

// The table has no column "x", so the first request must fail without leaving a file. The
// selection made before it has to survive that failure, as the second request still uses it.
TEST_F(dm_derived_tables_ops_test, selection_as_table_fails_before_writing_on_bad_input) {
    // Selects the rows whose c is "a", that is rows 0 and 2. The outcome is not looked at here; it
    // shows as the length 2 of the table below.
    run("select_data_by",
        R"({"proxy_id":")" + proxy_ + R"(","conditions":[{"column_name":"c","values":["a"]}]})");
    const auto bad = run("get_select_data_as_table",
                         R"({"proxy_id":")" + proxy_ + R"(","condition_column_names":["x"]})");
    EXPECT_NE(bad.response.find("DM_RPC_COLUMN_NAME_IS_INVALID"), std::string::npos);
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_get_select_data_as_table:74) )"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(registered_files(), 0u);
    const auto good = run("get_select_data_as_table", R"({"proxy_id":")" + proxy_ + R"("})");
    EXPECT_EQ(parse(good.response)["response_param"]["length"].asInt(), 2) << good.response;
    // Exactly one file: the good request wrote its table, and the failed one before it added
    // nothing.
    EXPECT_EQ(registered_files(), 1u);
}

TEST_F(dm_derived_tables_ops_test, inconsistent_merge_inputs_are_refused_before_writing) {
    const std::string p = proxy_;
    // In order: inputs with different key columns; two target columns but one result name; a
    // target column without a result name; and the same key columns listed in a different order,
    // which counts as a mismatch too.
    const std::vector<std::string> bad = {
        R"({"target_tables":[{"proxy_id":")" + p +
            R"(","key_column_names":["k"],"target_column_names":["r"],"result_column_names":["x"]},
            {"proxy_id":")" +
            p +
            R"(","key_column_names":["c"],"target_column_names":["r"],"result_column_names":["y"]}]})",
        R"({"target_tables":[{"proxy_id":")" + p +
            R"(","key_column_names":["k"],"target_column_names":["r","c"],"result_column_names":["x"]}]})",
        R"({"target_tables":[{"proxy_id":")" + p +
            R"(","key_column_names":["k"],"target_column_names":["r"],"result_column_names":[]}]})",
        R"({"target_tables":[{"proxy_id":")" + p +
            R"(","key_column_names":["k","c"],"target_column_names":[],"result_column_names":[]},
            {"proxy_id":")" +
            p +
            R"(","key_column_names":["c","k"],"target_column_names":[],"result_column_names":[]}]})",
    };
    for (const std::string& param : bad) {
        const auto outcome = run("make_merged_proxy_by_key", param);
        EXPECT_NE(outcome.response.find("DM_RPC_PARAMETER_IS_INVALID"), std::string::npos)
            << outcome.response;
    }
    // Checked once after the loop, so a file left by any of the four requests would show.
    EXPECT_EQ(registered_files(), 0u);
    // The log is searched as a whole, so this asks for at least one line with that position, not
    // for one per request.
    EXPECT_NE(log_.text().find(R"( (at ..\..\src\qel\dm\rpcf\dm_make_merged_proxy_by_key:70) )"),
              std::string::npos);
}

// A NaN equals nothing, itself included, so rows 1 and 2 each open a result row, while row 4 finds
// the 0.5 of row 0 and writes over its target.
TEST_F(dm_derived_tables_ops_test, merge_nan_keys_never_match) {
    const auto outcome = run(
        "make_merged_proxy_by_key",
        R"({"target_tables":[{"proxy_id":")" + proxy_ +
            R"(","key_column_names":["r"],"target_column_names":["k"],"result_column_names":["x"]}]})");
    const Json::Value e = parse(outcome.event);
    qel::dm::processor::dm_ref_table result(e["response_param"]["data_id"].asString());
    // 0.5 (rows 0 and 4: the later wins), NaN, NaN, missing (0).
    ASSERT_EQ(result.get_row_num(), 4u) << outcome.event;
    // Column 0 of the result is the key and column 1 the target "x". Row 0 first receives k = 1
    // from source row 0, then k = 2 from source row 4.
    int64_t v = 0;
    EXPECT_TRUE(result.get_int(0, 1, v));
    EXPECT_EQ(v, 2);
    // Starts at 1 so that the 0 must come from the table. The missing key of row 3 is stored as a
    // present 0 and not as a missing cell.
    double key = 1;
    EXPECT_TRUE(result.get_double(3, 0, key));
    EXPECT_EQ(key, 0);
}

// The merge against a literal reading of the algorithm (a linear scan of the key list per row)
// on random inputs: keys (k integer, c category) with repeats and missing integers, per input a
// real target of its own and an integer target shared by all inputs.
TEST_F(dm_derived_tables_ops_test, merge_matches_a_linear_scan_on_random_inputs) {
    using cell = std::optional<double>;  // nullopt: missing in the file
    // The fixed seed makes each run draw the same inputs. Adding, removing or moving a draw
    // changes all cases after it.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        const size_t input_num = 1 + random() % 3;
        // Held until the end of the round, because the request that reads these tables runs only
        // after all of them are built.
        std::vector<std::unique_ptr<dm_engine_test_table>> tables;
        std::vector<std::string> proxies;
        struct literal_key {
            double k;
            std::string c;
        };
        std::vector<literal_key> keys;
        // Two kinds of gap must be kept apart: an entry with nullopt means that an input wrote a
        // missing value there, while no entry at all means that no input wrote to that row.
        std::map<std::string, std::map<size_t, cell>> set;  // result column -> row -> value
        std::string request = R"({"target_tables":[)";
        for (size_t in = 0; in < input_num; ++in) {
            // An input may have no rows at all, and so may all inputs of a round.
            const size_t rows = random() % 12;
            std::vector<std::optional<int64_t>> k;
            std::vector<std::optional<int64_t>> n;
            std::vector<std::string> c;
            std::vector<double> v;
            for (size_t r = 0; r < rows; ++r) {
                // With k from 0 to 3 and c either "a" or "b" there are at most eight different
                // keys, so up to 33 rows repeat them often, within an input and across inputs.
                k.push_back(random() % 5 == 0 ? std::nullopt
                                              : std::optional<int64_t>(random() % 4));
                c.push_back(std::string(1, static_cast<char>('a' + random() % 2)));
                n.push_back(random() % 4 == 0 ? std::nullopt
                                              : std::optional<int64_t>(random() % 100));
                // Multiples of a quarter are exact in binary, which allows the comparison with
                // EXPECT_EQ further down.
                v.push_back(random() % 4 == 0 ? inf : static_cast<double>(random() % 50) / 4);
            }
            tables.push_back(std::make_unique<dm_engine_test_table>(
                std::vector<qel::dm::test::engine_column>{{"k", int_t, k, {}, {}},
                                                          {"c", category_t, {}, {}, c},
                                                          {"n", int_t, n, {}, {}},
                                                          {"v", double_t, {}, v, {}}},
                "in" + std::to_string(round) + "_" + std::to_string(in) + ".kcf"));
            const std::string table_id = "t" + std::to_string(round) + "_" + std::to_string(in);
            dm_persistent_data_manager::store_table_data(table_id, tables.back()->path(), 10, true);
            std::string proxy;
            dm_persistent_data_manager::store_table_data_proxy("S", "client-1", table_id, proxy);
            // All inputs send "n" to the same result column "s", whereas "v" goes to a column of
            // its own per input: y0, y1, y2.
            request += std::string(in ? "," : "") + R"({"proxy_id":")" + proxy +
                       R"(","key_column_names":["k","c"],"target_column_names":["n","v"],)" +
                       R"("result_column_names":["s","y)" + std::to_string(in) + R"("]})";
            // The literal algorithm.
            for (size_t r = 0; r < rows; ++r) {
                // A missing integer key counts as 0, so a row with a missing k and a row with k =
                // 0 and the same c share one result row.
                const double key_k = k[r] ? static_cast<double>(*k[r]) : 0;
                // The position in keys is the result row. The list is carried on from input to
                // input, so rows are numbered by the first appearance of their key over all
                // inputs, in the order of the request.
                size_t t = 0;
                while (t < keys.size() && !(keys[t].k == key_k && keys[t].c == c[r])) ++t;
                if (t == keys.size()) keys.push_back({key_k, c[r]});
                // The last write wins, even when it is a missing value: if input 0 gives 7 for a
                // key and input 1 a missing n for the same key, "s" ends up missing.
                set["s"][t] = n[r] ? cell(static_cast<double>(*n[r])) : std::nullopt;
                set["y" + std::to_string(in)][t] = std::isinf(v[r]) ? std::nullopt : cell(v[r]);
            }
        }
        request += "]}";
        const auto outcome = run("make_merged_proxy_by_key", request);
        const Json::Value e = parse(outcome.event);
        ASSERT_TRUE(e["response_param"].isMember("data_id")) << outcome.event;
        qel::dm::processor::dm_ref_table result(e["response_param"]["data_id"].asString());
        // Without any input row there is no cell to compare, and the row count is all that is
        // checked.
        if (keys.empty()) {
            EXPECT_EQ(result.get_row_num(), 0u) << round;
            continue;
        }
        ASSERT_EQ(result.get_row_num(), keys.size()) << round;
        // Key columns come first, then the result columns in the order in which they are first
        // named. "s" is named by every input but appears once, ahead of y0.
        std::vector<std::string> names = {"k", "c", "s"};
        for (size_t in = 0; in < input_num; ++in) names.push_back("y" + std::to_string(in));
        ASSERT_EQ(result.get_column_num(), names.size()) << round;
        for (size_t col = 0; col < names.size(); ++col) {
            std::string name;
            result.get_column_name(col, name);
            EXPECT_EQ(name, names[col]) << round;
        }
        for (size_t t = 0; t < keys.size(); ++t) {
            // Starts at -1, which is never drawn as a key, so a 0 must have been read from the
            // table.
            int64_t k = -1;
            EXPECT_TRUE(result.get_int(t, 0, k));
            EXPECT_EQ(static_cast<double>(k), keys[t].k) << round << " row " << t;
            std::string c;
            result.get_category_value(t, 1, c);
            EXPECT_EQ(c, keys[t].c) << round << " row " << t;
            for (size_t col = 2; col < names.size(); ++col) {
                // For an input without rows this creates an empty map, and each row of its column
                // is then expected to hold the default.
                const auto& column = set[names[col]];
                const auto found = column.find(t);
                // A row that an input did not touch holds a present 0 and not a missing value. A
                // key found only in input 0 therefore has 0 in y1.
                const cell expected = found == column.end() ? cell(0) : found->second;
                double actual = 0;
                bool present = false;
                // Column 2 is "s", the integer target; the columns after it are real.
                if (col == 2) {
                    int64_t i = 0;
                    present = result.get_int(t, col, i);
                    actual = static_cast<double>(i);
                } else {
                    present = result.get_double(t, col, actual);
                }
                EXPECT_EQ(present, expected.has_value())
                    << round << " " << names[col] << " row " << t;
                if (present && expected) {
                    EXPECT_EQ(actual, *expected) << round << " " << names[col] << " row " << t;
                }
            }
        }
    }
}

// Sub tables against a literal reading of the grouping (a linear scan of the groups per row,
// comparing integers by value, reals numerically and texts byte for byte) on random tables, with
// a filter and a sort on the proxy: the groups' order, each child table's cells and index array.
TEST_F(dm_derived_tables_ops_test, sub_tables_match_a_linear_scan_on_random_tables) {
    std::mt19937 random(11);
    size_t total_groups = 0;
    for (int round = 0; round < 12; ++round) {
        const size_t rows = random() % 40;
        std::vector<std::optional<int64_t>> k;
        std::vector<std::string> c;
        std::vector<double> r;
        for (size_t i = 0; i < rows; ++i) {
            k.push_back(random() % 6 == 0 ? std::nullopt : std::optional<int64_t>(random() % 3));
            // Yields an empty text, "x" or "xx", so that texts differ by length alone and the
            // empty one takes part as a key.
            c.push_back(random() % 5 == 0 ? "" : std::string(1 + random() % 2, 'x'));
            // 0 gives NaN, 1 a missing real and 2 a negative zero. The rest give 0, 0.5, 1, 0, 0.5
            // for 3 to 7, so both zeros occur and have to fall into one group.
            const unsigned pick = random() % 8;
            r.push_back(pick == 0 ? nan : pick == 1 ? inf : pick == 2 ? -0.0 : (pick % 3) * 0.5);
        }
        dm_engine_test_table input(
            {{"k", int_t, k, {}, {}}, {"c", category_t, {}, {}, c}, {"r", double_t, {}, r, {}}},
            "sub" + std::to_string(round) + ".kcf");
        const std::string table_id = "sub" + std::to_string(round);
        dm_persistent_data_manager::store_table_data(table_id, input.path(), 10, true);
        std::string proxy;
        dm_persistent_data_manager::store_table_data_proxy("S", "client-1", table_id, proxy);
        const auto filtered = run(
            "filter_data_by",
            R"({"proxy_id":")" + proxy +
                R"(","conditions":[{"column_name":"k","condition_type_id":"!=","condition":1}]})");
        run("sort_data_by", R"({"proxy_id":")" + proxy +
                                R"(","conditions":[{"column_name":"c","sort_type_id":"dsc"}]})");
        ASSERT_EQ(filtered.response, "{}\n");
        std::vector<size_t> list;
        // The expected groups start from the rows the proxy reports after filter and sort. The
        // order of rows with equal c is thus taken as it comes and not assumed.
        qel::dm::processor::get_all_proxy_rows(proxy, list);

        const char* const key_sets[] = {R"(["k","c"])", R"(["r"])", R"(["c","r"])"};
        // Each key set is used in four of the twelve rounds.
        const std::string keys = key_sets[round % 3];
        // The literal grouping.
        auto same = [&](size_t a, size_t b) {
            // INT64_MIN stands for a missing integer. It lies outside the drawn values 0 to 2, so
            // missing matches missing and nothing else.
            if (keys.find("\"k\"") != std::string::npos &&
                k[a].value_or(INT64_MIN) != k[b].value_or(INT64_MIN))
                return false;
            if (keys.find("\"c\"") != std::string::npos && c[a] != c[b]) return false;
            if (keys.find("\"r\"") != std::string::npos) {
                // Two missing reals compare as infinity with infinity and share a group. A NaN
                // fails the test below even against another NaN, so each such row opens a group of
                // its own.
                const double x = std::isinf(r[a]) ? inf : r[a];
                const double y = std::isinf(r[b]) ? inf : r[b];
                if (!(x == y)) return false;
            }
            return true;
        };
        std::vector<std::vector<size_t>> groups;
        for (size_t row : list) {
            // The row is compared with the first row of each group. If none fits, g stops at the
            // number of groups and a new one is opened at that place.
            size_t g = 0;
            while (g < groups.size() && !same(groups[g].front(), row)) ++g;
            if (g == groups.size()) groups.emplace_back();
            groups[g].push_back(row);
        }

        const auto outcome = run("make_sub_data_proxy_by_key",
                                 R"({"proxy_id":")" + proxy + R"(","column_names":)" + keys + "}");
        const Json::Value e = parse(outcome.event)["response_param"];
        // An ASSERT, since the loop below uses the number of expected groups to read "data_ids".
        ASSERT_EQ(e["data_ids"].size(), groups.size()) << round << " " << outcome.event;
        total_groups += groups.size();
        for (Json::ArrayIndex g = 0; g < groups.size(); ++g) {
            std::vector<size_t> index;
            dm_persistent_data_manager::load_table_index(e["data_ids"][g].asString(), index);
            // Compares the order too: rows stand in a group as the sorted proxy lists them, not by
            // row number.
            EXPECT_EQ(index, groups[g]) << round << " group " << g;
            qel::dm::processor::dm_ref_table child(e["data_ids"][g].asString());
            ASSERT_EQ(child.get_row_num(), groups[g].size());
            for (size_t i = 0; i < groups[g].size(); ++i) {
                const size_t row = groups[g][i];
                int64_t kv = 0;
                // A missing integer stays missing in a child table, unlike in a merged table,
                // where a missing key turns into 0.
                EXPECT_EQ(child.get_int(i, 0, kv), k[row].has_value()) << round;
                if (k[row]) {
                    EXPECT_EQ(kv, *k[row]);
                }
                std::string text;
                child.get_category_value(i, 1, text);
                EXPECT_EQ(text, c[row]) << round;
                double rv = 0;
                // Only infinity reads as missing. A NaN must be reported as present, and needs the
                // separate check below because it does not compare equal to itself.
                EXPECT_EQ(child.get_double(i, 2, rv), !std::isinf(r[row])) << round;
                if (std::isnan(r[row])) {
                    EXPECT_TRUE(std::isnan(rv));
                } else if (!std::isinf(r[row])) {
                    // Negative and positive zero compare equal here, so the sign of a zero is not
                    // checked.
                    EXPECT_EQ(rv, r[row]);
                }
            }
        }
    }
    // More than two groups per round on average over the twelve rounds. It catches draws or a
    // filter that leave the loops above with almost nothing to compare.
    EXPECT_GT(total_groups, 24u);  // the rounds are not trivial
}

}  // namespace
