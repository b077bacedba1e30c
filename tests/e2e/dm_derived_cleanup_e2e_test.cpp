// The files and store records that "delete_session" leaves of the derived tables its session
// made, with "delete_derived_tables_with_session" off (the default) and on: the transcripts
// derived_tables_*_with_session.test say what clients see; this looks at the table data folder
// and the store file themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "persistent/dm_persistent_fixture.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

std::set<std::string> kcf_files(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".kcf") names.insert(entry.path().filename().string());
    }
    return names;
}

class DmDerivedCleanupServer : public ::testing::Test {
  protected:
    void start(bool on) {
        server_ = std::make_unique<dm_test_server>([on](Json::Value& ini) {
            if (on) ini["delete_derived_tables_with_session"] = true;
        });
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        client_ = server_->connect();
        other_ = server_->connect();
        ASSERT_TRUE(client_->is_connected());
        ASSERT_TRUE(other_->is_connected());
    }

    Json::Value call(dm_wire_client& c, const std::string& session, const std::string& type,
                     const std::string& param_json) {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(c, make_request(type, id, session, param_json)));
        auto reply = next_reply(c);
        EXPECT_TRUE(reply.has_value()) << type << " got no answer";
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->request_id, id);
        return parse_json(reply->json);
    }
    // A client-registered two-row table "t.kcf" (column "n") and a proxy of it in session s1.
    std::string registered_proxy(std::string& table_id) {
        const std::string source =
            server_->folder().write("t.kcf", make_kcf_file({{"n", 2, {1, 2}, {}, {}}}));
        table_id = call(*client_, "s1", "register_table",
                        R"({"resource_url":")" + source + R"("})")["response_param"]["table_id"]
                       .asString();
        return call(*client_, "s1", "create_proxy",
                    R"({"ref_id":")" + table_id + R"("})")["response_param"]["proxy_id"]
            .asString();
    }
    std::string tables_folder() const { return server_->folder().file("tables"); }
    std::string database() const {
        return server_->folder().file("repository") + "/persistent_data.db";
    }

    std::unique_ptr<dm_test_server> server_;
    std::unique_ptr<dm_wire_client> client_;
    std::unique_ptr<dm_wire_client> other_;
    int counter_ = 0;
};

class DmDerivedCleanup : public DmDerivedCleanupServer, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { start(GetParam()); }
};

class DmDerivedCleanupOn : public DmDerivedCleanupServer {
  protected:
    void SetUp() override { start(true); }
};

TEST_P(DmDerivedCleanup, DeleteSessionRemovesTheFilesOfItsUnviewedTablesOnlyWhenOn) {
    const bool on = GetParam();
    std::string table;
    const std::string proxy = registered_proxy(table);
    ASSERT_FALSE(proxy.empty());
    const std::string min_max = R"({"proxy_id":")" + proxy + R"(","column_name":"n"})";
    call(*client_, "s1", "calc_min_max_by", min_max);
    const std::string viewed =
        call(*client_, "s1", "calc_min_max_by", min_max)["response_param"]["data_id"].asString();
    call(*other_, "s2", "create_proxy", R"({"ref_id":")" + viewed + R"("})");
    const std::string other =
        call(*other_, "s2", "calc_min_max_by", min_max)["response_param"]["data_id"].asString();
    ASSERT_FALSE(other.empty());
    const std::set<std::string> before = kcf_files(tables_folder());
    ASSERT_EQ(before.size(), 3u);
    // Only a server that removes them records the derived tables' sessions: without the setting
    // the store keeps the seven tables of its layout and nothing else.
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"),
              on ? 8 : 7);
    if (on) EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM derived_table_tbl"), 3);

    const Json::Value deleted = call(*client_, "s1", "delete_session", R"({"session_id":"s1"})");
    EXPECT_TRUE(deleted["response_param"]["result"].asBool());

    const std::set<std::string> after = kcf_files(tables_folder());
    if (!on) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM table_tbl"), 4);
        return;
    }
    // The first result table went with its file; the one viewed from s2 and s2's own stay.
    EXPECT_EQ(after.size(), 2u);
    for (const std::string& name : after) EXPECT_EQ(before.count(name), 1u) << name;
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM table_tbl"), 3);
    for (const std::string& kept : {table, viewed, other}) {
        EXPECT_EQ(
            query_int(database(), "SELECT COUNT(*) FROM table_tbl WHERE table_id = '" + kept + "'"),
            1)
            << kept;
    }
    // Each remaining file still belongs to a registered table.
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM table_tbl WHERE is_external = 0"), 2);
    // The table viewed from s2 went over to s2, whose deletion then takes it with its own.
    EXPECT_EQ(
        query_int(database(), "SELECT COUNT(*) FROM derived_table_tbl WHERE session_id = 's2'"), 2);
    call(*other_, "s2", "delete_session", R"({"session_id":"s2"})");
    EXPECT_TRUE(kcf_files(tables_folder()).empty());
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM table_tbl"), 1);
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM derived_table_tbl"), 0);
}

// A file that is already gone is logged, not fatal: the records go and the session is deleted.
TEST_F(DmDerivedCleanupOn, AMissingFileDoesNotFailTheDeletion) {
    std::string table;
    const std::string proxy = registered_proxy(table);
    call(*client_, "s1", "calc_min_max_by", R"({"proxy_id":")" + proxy + R"(","column_name":"n"})");
    for (const std::string& name : kcf_files(tables_folder())) {
        std::filesystem::remove(tables_folder() + "/" + name);
    }
    const Json::Value deleted = call(*client_, "s1", "delete_session", R"({"session_id":"s1"})");
    EXPECT_TRUE(deleted["response_param"]["result"].asBool());
    EXPECT_FALSE(deleted.isMember("error_messages"));
    EXPECT_TRUE(server_->wait_for_log("fail to remove derived table file (not a regular file)"));
    EXPECT_EQ(query_int(database(), "SELECT COUNT(*) FROM table_tbl"), 1);
}

INSTANTIATE_TEST_SUITE_P(Setting, DmDerivedCleanup, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace qel::dm::test
