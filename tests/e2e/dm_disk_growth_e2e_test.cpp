// What a real dm_server leaves on disk and in its store when derived tables cannot be written, and
// what a restart clears of an earlier run.
//
// A full disk is stood in for by a file-size limit on the server process (RLIMIT_FSIZE, with
// SIGXFSZ ignored so that a write past the limit fails with EFBIG instead of ending the process):
// the limit is set only while the server is started, and the process keeps it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

std::set<std::string> files_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Starts `server` with a file-size limit of `bytes` on its process.
bool start_with_file_size_limit(dm_test_server& server, rlim_t bytes) {
    struct rlimit before {};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return false;
    struct rlimit limited = before;
    limited.rlim_cur = bytes;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return false;
    const bool spawned = server.spawn();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    return spawned && server.wait_listening();
}

class DmDiskGrowth : public ::testing::Test {
  protected:
    Json::Value call(dm_wire_client& c, const std::string& type, const std::string& param_json,
                     const std::string& session = "s1") {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(c, make_request(type, id, session, param_json)));
        auto reply = next_reply(c, 120s);
        EXPECT_TRUE(reply.has_value()) << type << " got no answer";
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->request_id, id);
        return parse_json(reply->json);
    }
    std::string proxy_on(dm_wire_client& c, const std::string& path) {
        const std::string table =
            call(c, "register_table",
                 R"({"resource_url":")" + path + R"("})")["response_param"]["table_id"]
                .asString();
        return call(c, "create_proxy",
                    R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    }
    static std::string database(const dm_test_server& server) {
        return server.folder().file("repository") + "/persistent_data.db";
    }
    static int64_t count(const dm_test_server& server, const std::string& table) {
        return query_int(database(server), "SELECT COUNT(*) FROM " + table);
    }

    int counter_ = 0;
};

// A derived table larger than the disk takes: the request answers an error and the server keeps
// serving, and nothing of the request stays: no file (whole, partial or temporary), no table
// record, no proxy, also of the tables the request had saved before the one that failed.
TEST_F(DmDiskGrowth, AFailedDerivedTableWriteLeavesNothingBehind) {
    constexpr rlim_t limit = rlim_t{8} << 20;
    // Keys 1, 2, 3 make three small groups, then 2.5M rows of key 4 a group of 10 MB.
    std::vector<int32_t> keys(2'500'003, 4);
    keys[0] = 1;
    keys[1] = 2;
    keys[2] = 3;
    dm_test_server server;
    const std::string split_source =
        server.folder().write("split.kcf", make_kcf_file({{"k", 2, keys, {}, {}}}));
    const std::string small_source =
        server.folder().write("small.kcf", make_kcf_file({{"x", 3, {}, {0.0, 1.0}, {}}}));
    ASSERT_TRUE(start_with_file_size_limit(server, limit)) << server.stderr_text();
    auto client = server.connect();
    ASSERT_TRUE(client->is_connected());
    const std::string split_proxy = proxy_on(*client, split_source);
    const std::string small_proxy = proxy_on(*client, small_source);
    ASSERT_FALSE(split_proxy.empty());
    ASSERT_FALSE(small_proxy.empty());

    struct failing_case {
        const char* what;
        const char* type;
        std::string param;
    };
    const std::vector<failing_case> cases = {
        // 400,000 bins of 28 bytes: 11 MB.
        {"a histogram of many bins", "calc_histogram_data_by",
         R"({"proxy_ids":[")" + small_proxy +
             R"("],"column_names":["x"],"division":{"div_type_id":"by_number","div_value":400000}})"},
        {"a split whose last group is too large", "make_sub_data_proxy_by_key",
         R"({"proxy_id":")" + split_proxy + R"(","column_names":["k"]})"},
    };
    const std::string tables = server.folder().file("tables");
    for (const failing_case& c : cases) {
        const std::set<std::string> files_before = files_in(tables);
        const int64_t tables_before = count(server, "table_tbl");
        const int64_t proxies_before = count(server, "proxy_tbl");
        const Json::Value answer = call(*client, c.type, c.param);
        EXPECT_EQ(answer["error_messages"][0][0].asString(), "DM_SYS_FAILED_CREATING_FILE")
            << c.what << ": " << answer;
        EXPECT_EQ(files_in(tables), files_before) << c.what;
        EXPECT_EQ(count(server, "table_tbl"), tables_before) << c.what;
        EXPECT_EQ(count(server, "proxy_tbl"), proxies_before) << c.what;
        const Json::Value echo = call(*client, "sync_echo", R"({"message":"alive"})");
        EXPECT_EQ(echo["response_param"]["message"].asString(), "alive") << c.what;
    }
    // A table that fits is still written, under the name it is reported by.
    const Json::Value min_max = call(*client, "calc_min_max_by",
                                     R"({"proxy_id":")" + small_proxy + R"(","column_name":"x"})");
    const std::string data_id = min_max["response_param"]["data_id"].asString();
    ASSERT_FALSE(data_id.empty()) << min_max;
    const std::set<std::string> files = files_in(tables);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = *files.begin();
    EXPECT_EQ(query_int(database(server), "SELECT COUNT(*) FROM table_tbl WHERE table_id = '" +
                                              data_id + "' AND url LIKE '%/" + name + "'"),
              1)
        << name;
}

// A server stopped in the middle of its work leaves its clients' proxies in the store; the next
// standalone server or master to start on that store removes them (more than one batch here)
// with their conditions, and keeps everything else: tables (registered and derived, still
// usable), assoc data, cell properties.
TEST_F(DmDiskGrowth, AStartRemovesTheProxiesOfAnEarlierRun) {
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "standalone");
        std::vector<int32_t> keys(1200);
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int32_t>(i);
        dm_test_server earlier;
        const std::string source =
            earlier.folder().write("keys.kcf", make_kcf_file({{"k", 2, keys, {}, {}}}));
        ASSERT_TRUE(earlier.start()) << earlier.stderr_text();
        std::string table_id;
        {
            auto client = earlier.connect();
            ASSERT_TRUE(client->is_connected());
            table_id = call(*client, "register_table",
                            R"({"resource_url":")" + source + R"("})")["response_param"]["table_id"]
                           .asString();
            const std::string proxy =
                call(*client, "create_proxy",
                     R"({"ref_id":")" + table_id + R"("})")["response_param"]["proxy_id"]
                    .asString();
            call(
                *client, "filter_data_by",
                R"({"proxy_id":")" + proxy +
                    R"(","conditions":[{"column_name":"k","condition_type_id":">=","condition":0}]})");
            call(*client, "register_assoc_data", R"({"assoc_data":{"kept":1}})");
            call(
                *client, "set_cell_property_data",
                R"({"proxy_id":")" + proxy +
                    R"(","type_name":"color","properties":[{"column_name":"k","row_pos":0,"property":{"c":1}}]})");
            const Json::Value split =
                call(*client, "make_sub_data_proxy_by_key",
                     R"({"proxy_id":")" + proxy + R"(","column_names":["k"]})");
            ASSERT_FALSE(split.isMember("error_messages")) << split;
        }
        // Stopped without its clients disconnecting.
        earlier.process().kill();
        ASSERT_GE(count(earlier, "proxy_tbl"), 1201);
        ASSERT_GE(count(earlier, "condition_tbl"), 1);
        const int64_t tables = count(earlier, "table_tbl");
        const int64_t assoc = count(earlier, "assoc_tbl");
        const int64_t cells = count(earlier, "cell_property_tbl");

        const std::string repository = earlier.folder().file("repository");
        const std::string table_data = earlier.folder().file("tables");
        dm_test_server later([&](Json::Value& ini) {
            ini["repository"]["persisitent_data_url"] = repository;
            ini["repository"]["table_data_url"] = table_data;
            if (master) make_master(ini, 1);
        });
        ASSERT_TRUE(later.start()) << later.stderr_text();
        EXPECT_EQ(count(earlier, "proxy_tbl"), 0);
        EXPECT_EQ(count(earlier, "condition_tbl"), 0);
        EXPECT_EQ(count(earlier, "proxy_index_tbl"), 0);
        EXPECT_EQ(count(earlier, "table_tbl"), tables);
        EXPECT_EQ(count(earlier, "assoc_tbl"), assoc);
        EXPECT_EQ(count(earlier, "cell_property_tbl"), cells);
        EXPECT_EQ(sqlite_integrity_check(repository + "/persistent_data.db"), "ok");
        // The tables of the earlier run still open.
        auto client = later.connect();
        ASSERT_TRUE(client->is_connected());
        const Json::Value proxy =
            call(*client, "create_proxy", R"({"ref_id":")" + table_id + R"("})");
        EXPECT_FALSE(proxy["response_param"]["proxy_id"].asString().empty()) << proxy;
        EXPECT_EQ(count(earlier, "proxy_tbl"), 1);
    }
}

// Tables an earlier run was writing when it ended (a crash, a killed worker) are half written under
// their temporary names: a start removes them, and nothing else of the folder.
TEST_F(DmDiskGrowth, AStartRemovesTheTablesAnEarlierRunWasWriting) {
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "standalone");
        dm_test_server server([&](Json::Value& ini) {
            if (master) make_master(ini, 1);
        });
        const std::string tables = server.folder().file("tables");
        std::filesystem::create_directories(tables);
        for (const char* name : {"a.kcf.4242.tmp", "b.kcf.tmp", "kept.kcf", "notes.tmp"})
            std::ofstream(tables + "/" + name) << "partial";
        ASSERT_TRUE(server.start()) << server.stderr_text();
        EXPECT_TRUE(server.wait_for_log("temporary table files removed: 2"));
        EXPECT_EQ(files_in(tables), (std::set<std::string>{"kept.kcf", "notes.tmp"}));
    }
}

// Limits on what derived tables may take: "derived_tables_max_bytes" refuses a table that would
// take the folder past it, "sub_table_max_groups" a split into more groups; both before anything
// is written, and the server keeps serving.
TEST_F(DmDiskGrowth, LimitsRefuseDerivedTablesBeforeWriting) {
    std::vector<int32_t> keys(100);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int32_t>(i % 10);
    // A min-max table takes 72 bytes: two fit under 200, a third does not.
    dm_test_server server([](Json::Value& ini) {
        ini["derived_tables_max_bytes"] = 200;
        ini["sub_table_max_groups"] = 9;
    });
    const std::string source =
        server.folder().write("keys.kcf", make_kcf_file({{"k", 2, keys, {}, {}}}));
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto client = server.connect();
    ASSERT_TRUE(client->is_connected());
    const std::string proxy = proxy_on(*client, source);
    const std::string tables = server.folder().file("tables");
    const std::string min_max = R"({"proxy_id":")" + proxy + R"(","column_name":"k"})";

    const Json::Value split = call(*client, "make_sub_data_proxy_by_key",
                                   R"({"proxy_id":")" + proxy + R"(","column_names":["k"]})");
    EXPECT_EQ(split["error_messages"][0][0].asString(), "DM_RPC_PARAMETER_IS_INVALID") << split;
    EXPECT_NE(split.toStyledString().find("sub_table_max_groups=9 groups=10"), std::string::npos)
        << split;
    EXPECT_TRUE(files_in(tables).empty());

    for (int i = 0; i < 2; ++i) {
        const Json::Value fits = call(*client, "calc_min_max_by", min_max);
        EXPECT_FALSE(fits.isMember("error_messages")) << fits;
    }
    const std::set<std::string> files = files_in(tables);
    EXPECT_EQ(files.size(), 2u);
    for (const std::string& name : files) {
        EXPECT_EQ(std::filesystem::file_size(tables + "/" + name), 72u) << name;
    }
    const Json::Value refused = call(*client, "calc_min_max_by", min_max);
    EXPECT_EQ(refused["error_messages"][0][0].asString(), "DM_SYS_FAILED_CREATING_FILE") << refused;
    EXPECT_NE(refused.toStyledString().find("derived_tables_max_bytes=200 derived_tables_bytes=144 "
                                            "table_bytes=72"),
              std::string::npos)
        << refused;
    EXPECT_EQ(files_in(tables), files);
    EXPECT_EQ(count(server, "proxy_tbl"), 3);
    const Json::Value echo = call(*client, "sync_echo", R"({"message":"alive"})");
    EXPECT_EQ(echo["response_param"]["message"].asString(), "alive");
}

// Limits out of their range stop the start with exit code 1.
TEST_F(DmDiskGrowth, LimitsOutsideTheirRangeStopTheStart) {
    const struct {
        const char* key;
        int64_t value;
    } cases[] = {{"derived_tables_max_bytes", -1},
                 {"derived_tables_max_bytes", (int64_t{1} << 50) + 1},
                 {"sub_table_max_groups", 0},
                 {"sub_table_max_groups", 2147483648}};
    for (const auto& c : cases) {
        dm_test_server server([&](Json::Value& ini) { ini[c.key] = Json::Int64(c.value); });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), std::optional<int>(1)) << c.key << "=" << c.value;
        EXPECT_NE(server.log_text().find(std::string(c.key) + " must be from"), std::string::npos)
            << c.key << "=" << c.value;
    }
}

}  // namespace
}  // namespace qel::dm::test
