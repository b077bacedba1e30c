// "table_folders" end to end: a real dm_server (standalone, and a master whose workers open the
// files) opens as tables only files inside the listed folders or the derived-table folder, with
// links resolved, and refuses the rest before opening them, the same way whether or not they
// exist. A wrong kind of the key stops the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

namespace fs = std::filesystem;
using client::dm_wire_client;

std::string small_kcf() {
    return make_kcf_file({{"k", 2, {1, 2, 3}, {}, {}}, {"r", 3, {}, {0.5, 1.5, 2.5}, {}}});
}

class dm_table_folders_e2e : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        const bool master = GetParam();
        server_ = std::make_unique<dm_test_server>([&](Json::Value& ini) {
            tmp_ = folder_of(ini);
            ini["table_folders"] = Json::Value(Json::arrayValue);
            ini["table_folders"].append(tmp_ + "/allowed");
            ini["table_folders"].append("file://" + tmp_ + "/also/");
            if (master) make_master(ini, 2);
        });
        fs::create_directories(tmp_ + "/allowed/sub");
        fs::create_directories(tmp_ + "/also");
        fs::create_directories(tmp_ + "/outside");
        for (const char* name : {"allowed/t.kcf", "allowed/sub/s.kcf", "also/a.kcf",
                                 "outside/o.kcf", "allowedness.kcf"})
            server_->folder().write(name, small_kcf());
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        client_ = server_->connect();
        ASSERT_TRUE(client_->is_connected());
    }

    Json::Value call(const std::string& type, const Json::Value& param) {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(*client_, make_request(type, id, "s1", Json::FastWriter().write(param))));
        for (;;) {
            auto reply = next_reply(*client_);
            EXPECT_TRUE(reply.has_value()) << type << " got no answer";
            if (!reply) return Json::Value();
            if (reply->kind == 'R' && reply->request_id == id) return parse_json(reply->json);
        }
    }
    Json::Value register_table(const std::string& url) {
        Json::Value param;
        param["resource_url"] = url;
        return call("register_table", param);
    }
    // The table id, or "" (and a failure) when the registration failed.
    std::string registered(const std::string& url) {
        Json::Value answer = register_table(url);
        EXPECT_FALSE(answer.isMember("error_messages")) << url << ": " << answer;
        return answer["response_param"]["table_id"].asString();
    }
    std::string proxy_on(const std::string& table_id) {
        Json::Value param;
        param["ref_id"] = table_id;
        return call("create_proxy", param)["response_param"]["proxy_id"].asString();
    }
    Json::Value table_info(const std::string& proxy_id) {
        Json::Value param;
        param["proxy_id"] = proxy_id;
        return call("get_table_info", param);
    }
    // Refused as outside the folders: the code of a url that cannot be opened, the path named,
    // and nothing read from the file.
    void expect_refused(const std::string& url, const std::string& path) {
        Json::Value answer = register_table(url);
        ASSERT_EQ(answer["error_messages"].size(), 1u) << url << ": " << answer;
        EXPECT_EQ(answer["error_messages"][0][0].asString(), "DM_RPC_URL_IS_INVALID") << url;
        EXPECT_EQ(answer["error_messages"][0][1].asString(), "path=" + path) << url;
        EXPECT_FALSE(answer.isMember("response_param") &&
                     answer["response_param"].isMember("table_id"))
            << url;
    }

    std::string tmp_;
    std::unique_ptr<dm_test_server> server_;
    std::unique_ptr<dm_wire_client> client_;
    int counter_ = 0;
};

TEST_P(dm_table_folders_e2e, files_inside_the_folders_open_and_the_rest_is_refused_unopened) {
    // Inside: in a folder, below it, as a url, through a link that stays inside.
    fs::create_symlink(tmp_ + "/allowed/t.kcf", tmp_ + "/allowed/link_in.kcf");
    for (const std::string& url :
         {tmp_ + "/allowed/t.kcf", tmp_ + "/allowed/sub/s.kcf", "file://" + tmp_ + "/also/a.kcf",
          tmp_ + "/allowed//t.kcf", tmp_ + "/allowed/./t.kcf", tmp_ + "/allowed/link_in.kcf"}) {
        const std::string table_id = registered(url);
        ASSERT_FALSE(table_id.empty()) << url;
        EXPECT_EQ(table_info(proxy_on(table_id))["response_param"]["row_num"].asInt(), 3) << url;
    }
    // A missing file inside fails as it always did.
    Json::Value missing = register_table(tmp_ + "/allowed/missing.kcf");
    EXPECT_EQ(missing["error_messages"][0][0].asString(), "DM_RPC_URL_IS_INVALID");
    EXPECT_EQ(missing["error_messages"][0][1].asString(), tmp_ + "/allowed/missing.kcf");

    // Outside, whether the file exists or not, and whatever it holds.
    fs::create_symlink(tmp_ + "/outside/o.kcf", tmp_ + "/allowed/link_out.kcf");
    fs::create_symlink(tmp_ + "/outside", tmp_ + "/allowed/folder_out");
    fs::create_symlink("../outside/o.kcf", tmp_ + "/allowed/relative_out.kcf");
    struct refused_case {
        std::string url;
        std::string path;
    };
    const std::vector<refused_case> refused = {
        {tmp_ + "/outside/o.kcf", tmp_ + "/outside/o.kcf"},
        {"file://" + tmp_ + "/outside/o.kcf", tmp_ + "/outside/o.kcf"},
        {tmp_ + "/outside/missing.kcf", tmp_ + "/outside/missing.kcf"},
        {"/etc/passwd", "/etc/passwd"},
        {"/nonexistent/folder/x.kcf", "/nonexistent/folder/x.kcf"},
        // A folder's name as a prefix of another name is not that folder.
        {tmp_ + "/allowedness.kcf", tmp_ + "/allowedness.kcf"},
        // Links inside that lead outside.
        {tmp_ + "/allowed/link_out.kcf", tmp_ + "/allowed/link_out.kcf"},
        {tmp_ + "/allowed/relative_out.kcf", tmp_ + "/allowed/relative_out.kcf"},
        {tmp_ + "/allowed/folder_out/o.kcf", tmp_ + "/allowed/folder_out/o.kcf"},
        // "..", even where it would come back inside.
        {tmp_ + "/allowed/../outside/o.kcf", tmp_ + "/allowed/../outside/o.kcf"},
        {tmp_ + "/allowed/sub/../t.kcf", tmp_ + "/allowed/sub/../t.kcf"},
        {tmp_ + "/allowed/../allowed/t.kcf", tmp_ + "/allowed/../allowed/t.kcf"},
        // Relative paths are taken from the server's current folder, not from a table folder.
        {"t.kcf", "t.kcf"},
        // The folder itself is no file inside it.
        {tmp_ + "/allowed", tmp_ + "/allowed"},
    };
    for (const auto& c : refused) expect_refused(c.url, c.path);
    // get_table_id opens nothing, and nothing was registered.
    Json::Value lookup;
    lookup["resource_url"] = tmp_ + "/outside/o.kcf";
    EXPECT_EQ(call("get_table_id", lookup)["error_messages"][0][0].asString(),
              "DM_RPC_URL_IS_INVALID");

    // A list file inside may not name a file outside.
    server_->folder().write(
        "allowed/list_out.kcf",
        make_kcf_file(
            {{"kcfFiles", 1, {0, 1}, {}, {tmp_ + "/allowed/t.kcf", tmp_ + "/outside/o.kcf"}}}));
    expect_refused(tmp_ + "/allowed/list_out.kcf", tmp_ + "/outside/o.kcf");
    server_->folder().write(
        "allowed/list_in.kcf",
        make_kcf_file(
            {{"kcfFiles", 1, {0, 1}, {}, {tmp_ + "/allowed/t.kcf", tmp_ + "/also/a.kcf"}}}));
    const std::string list_id = registered(tmp_ + "/allowed/list_in.kcf");
    EXPECT_EQ(table_info(proxy_on(list_id))["response_param"]["row_num"].asInt(), 6);

    // Every opening checks: a link that pointed inside when its table was registered and points
    // outside now is refused.
    fs::create_symlink(tmp_ + "/allowed/t.kcf", tmp_ + "/allowed/swapped.kcf");
    const std::string proxy = proxy_on(registered(tmp_ + "/allowed/swapped.kcf"));
    ASSERT_EQ(table_info(proxy)["response_param"]["row_num"].asInt(), 3);
    fs::remove(tmp_ + "/allowed/swapped.kcf");
    fs::create_symlink(tmp_ + "/outside/o.kcf", tmp_ + "/allowed/swapped.kcf");
    Json::Value after_swap = table_info(proxy);
    EXPECT_EQ(after_swap["error_messages"][0][0].asString(), "DM_RPC_URL_IS_INVALID") << after_swap;

    // Derived tables live in "table_data_url", which is always allowed.
    Json::Value min_max;
    min_max["proxy_id"] = proxy_on(registered(tmp_ + "/allowed/t.kcf"));
    min_max["column_name"] = "r";
    Json::Value derived = call("calc_min_max_by", min_max);
    ASSERT_FALSE(derived.isMember("error_messages")) << derived;
    Json::Value data;
    data["proxy_id"] = derived["response_param"]["proxy_id"];
    data["column_names"].append("max");
    Json::Value rows = call("get_data", data);
    EXPECT_EQ(rows["response_param"]["data"]["max"][0].asDouble(), 2.5) << rows;
}

INSTANTIATE_TEST_SUITE_P(modes, dm_table_folders_e2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "master" : "standalone"; });

TEST(dm_table_folders_start, a_wrong_kind_stops_the_start) {
    const std::string wrong_kinds[] = {R"("/tmp")",     "{}",  "[1]", R"([""])",
                                       R"([["/tmp"]])", "true"};
    for (const std::string& kind : wrong_kinds) {
        dm_test_server server([&](Json::Value& ini) { ini["table_folders"] = parse_json(kind); });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1) << kind;
        EXPECT_NE(server.log_text().find("table_folders must be a list of folders"),
                  std::string::npos)
            << kind << ": " << server.log_text();
    }
    // An empty list allows only the derived tables; that is a valid choice.
    dm_test_server empty([](Json::Value& ini) { ini["table_folders"] = Json::arrayValue; });
    ASSERT_TRUE(empty.start()) << empty.stderr_text();
}

TEST(dm_table_folders_start, a_master_needs_workers_with_the_same_folders) {
    struct folders_case {
        const char* what;
        Json::Value master;  // null: absent
        Json::Value worker;
    };
    const auto list = [](std::initializer_list<const char*> folders) {
        Json::Value value(Json::arrayValue);
        for (const char* folder : folders) value.append(folder);
        return value;
    };
    const folders_case cases[] = {
        {"only the master limits", list({"/srv/a"}), Json::Value()},
        {"only the workers limit", Json::Value(), list({"/srv/a"})},
        {"other folders", list({"/srv/a"}), list({"/srv/b"})},
        {"fewer folders", list({"/srv/a", "/srv/b"}), list({"/srv/a"})},
    };
    for (const auto& c : cases) {
        dm_test_server server([&](Json::Value& ini) {
            if (!c.worker.isNull()) ini["table_folders"] = c.worker;
            make_master(ini, 1);
            ini.removeMember("table_folders");
            if (!c.master.isNull()) ini["table_folders"] = c.master;
        });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1) << c.what;
        EXPECT_NE(server.log_text().find("worker initfile names other table_folders"),
                  std::string::npos)
            << c.what << ": " << server.log_text();
    }
    // The same folders, in another order and spelling, are the same.
    dm_test_server same([&](Json::Value& ini) {
        ini["table_folders"] = list({"/srv/b/", "file:///srv/a"});
        make_master(ini, 1);
        ini["table_folders"] = list({"/srv/a", "/srv/b"});
    });
    ASSERT_TRUE(same.start()) << same.log_text();
}

}  // namespace
}  // namespace qel::dm::test
