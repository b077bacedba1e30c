// Table registration, sessions and proxies end to end: a real dm_server on a loopback port.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// Starts a fresh server for each test and drives it over one connection, so ids, sessions and
// registrations never carry over from one test to the next. A test sends requests through call(),
// which takes exactly one reply and expects it to be the response. When a request also sends an
// event, the test must take it with next_event() before the next call(), which would otherwise
// read that event in place of its own response. The events seen here arrive after the client has
// registered at the session that the request names.
class DmTableSessionOps : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<dm_test_server>();
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        client_ = server_->connect();
        ASSERT_TRUE(client_->is_connected());
        // Three rows, an integer and a category column.
        table_path_ = server_->folder().write(
            "t.kcf", make_kcf_file({{"n", 2, {1, 2, 3}, {}, {}},
                                    {"c", 1, {0, 1, 0}, {}, {"a", "b"}}}));
    }

    // Sends one request and returns its response document; an event, when the request sends
    // one, is left for the test to read with next_event().
    Json::Value call(const std::string& type, const std::string& param_json,
                     const std::string& session = "s1") {
        // The counter makes each id unique within a test, so a reply to an earlier request cannot
        // pass the id check below.
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(*client_, make_request(type, id, session, param_json)));
        auto reply = next_reply(*client_);
        EXPECT_TRUE(reply.has_value()) << type;
        // EXPECT_TRUE lets the test go on, so this return keeps an empty optional from being
        // dereferenced. The caller gets a null document, whose members read as empty strings.
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->kind, 'R') << type;
        EXPECT_EQ(reply->request_id, id);
        // Kept for next_event(), since an event carries the id of the request that caused it.
        last_id_ = id;
        return parse_json(reply->json);
    }
    // Takes the next reply as the event of the latest call(). Only that id is remembered, so an
    // event cannot be read after a further request has been sent.
    Json::Value next_event() {
        auto reply = next_reply(*client_);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->kind, 'E');
        EXPECT_EQ(reply->request_id, last_id_);
        return parse_json(reply->json);
    }
    // The session goes both into the parameters and into the request itself. The answer's content
    // is not checked here; a failed registration would show up later as a missing event.
    void register_at_session(const std::string& session) {
        call("register_at_session", R"({"session_id":")" + session + R"("})", session);
    }
    // Returns an empty string when the answer holds no table id. The url is pasted into the JSON
    // text unescaped, so it must not contain quotes or backslashes.
    std::string register_table(const std::string& url) {
        return call("register_table", R"({"resource_url":")" + url + R"("})")
            ["response_param"]["table_id"].asString();
    }
    // The reference may be a table id, which gives a root proxy, or another proxy's id, which
    // gives a child of it. The session decides which delete_session removes the proxy.
    std::string create_proxy(const std::string& ref_id, const std::string& session = "s1") {
        return call("create_proxy", R"({"ref_id":")" + ref_id + R"("})", session)
            ["response_param"]["proxy_id"].asString();
    }
    // On a document without errors the lookups fall through to null and give an empty string, so
    // comparing with an expected code fails instead of crashing.
    static std::string first_code(const Json::Value& doc) {
        return doc["error_messages"][0][0].asString();
    }

    std::unique_ptr<dm_test_server> server_;
    // Declared after the server, so it is destroyed first and the connection closes before the
    // server object goes.
    std::unique_ptr<dm_wire_client> client_;
    std::string table_path_;
    std::string last_id_;
    int counter_ = 0;
};

TEST_F(DmTableSessionOps, RegisterIsIdempotentPerUrlText) {
    const std::string a = register_table(table_path_);
    // Stops here if the registration failed, as two empty ids would otherwise compare equal below.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(register_table(table_path_), a);
    const std::string b = register_table("file://" + table_path_);
    EXPECT_EQ(b.size(), 36u);
    EXPECT_NE(b, a);  // another spelling of the same file is another table
    // Both spellings are registered by now, so getting a shows that the lookup goes by the url
    // text as given.
    EXPECT_EQ(call("get_table_id", R"({"resource_url":")" + table_path_ + R"("})")
                  ["response_param"]["table_id"].asString(), a);
    EXPECT_EQ(call("get_table_type", R"({"table_id":")" + a + R"("})")
                  ["response_param"]["table_type"].asString(), "kcf");
}

TEST_F(DmTableSessionOps, RegisterFailures) {
    const std::string missing = server_->folder().file("missing.kcf");
    Json::Value r = call("register_table", R"({"resource_url":")" + missing + R"("})");
    EXPECT_EQ(first_code(r), "DM_RPC_URL_IS_INVALID");
    EXPECT_EQ(r["error_messages"][0][1].asString(), missing);
    // The lookup answers with the same code as the failed opening, because the url was never
    // registered.
    r = call("get_table_id", R"({"resource_url":")" + missing + R"("})");
    EXPECT_EQ(first_code(r), "DM_RPC_URL_IS_INVALID");

    // This file exists but holds no bytes, which gives another code than a missing file does.
    const std::string empty = server_->folder().write("empty.kcf", "");
    EXPECT_EQ(first_code(call("register_table", R"({"resource_url":")" + empty + R"("})")),
              "DM_RPC_FILEPATH_IS_INVALID");
    EXPECT_EQ(call("get_table_id", R"({"resource_url":")" + empty + R"("})")["error_messages"]
                  [0][0].asString(), "DM_RPC_URL_IS_INVALID");  // a failed registration stores nothing

    r = call("register_table", "{}");
    EXPECT_EQ(first_code(r), "DM_JSON_NO_REQUIRED_STRING");
    EXPECT_EQ(r["error_messages"][0][1].asString(), "key=resource_url");
}

TEST_F(DmTableSessionOps, UnregisterTwiceFailsTheSecondTime) {
    const std::string id = register_table(table_path_);
    // Without this the client would not be sent the events that the two unregistrations announce.
    register_at_session("s1");
    Json::Value r = call("unregister_table", R"({"table_id":")" + id + R"("})");
    EXPECT_FALSE(r.isMember("error_messages"));
    Json::Value e = next_event();
    EXPECT_EQ(e["event_type_id"].asString(), "unregistered");
    EXPECT_EQ(e["data_ids"][0].asString(), id);

    r = call("unregister_table", R"({"table_id":")" + id + R"("})");
    EXPECT_EQ(first_code(r), "DM_RPC_TABLE_ID_IS_INVALID");
    e = next_event();  // the event type was set first, so the failure is announced too
    EXPECT_EQ(first_code(e), "DM_RPC_TABLE_ID_IS_INVALID");
    EXPECT_EQ(first_code(call("get_table_type", R"({"table_id":")" + id + R"("})")),
              "DM_RPC_TABLE_ID_IS_INVALID");
}

TEST_F(DmTableSessionOps, ProxyTreeAndTableInfo) {
    const std::string table = register_table(table_path_);
    EXPECT_EQ(call("start_session", R"({"session_id":"s1"})")["response_param"]["result"],
              Json::Value(true));
    const std::string root = create_proxy(table);
    ASSERT_EQ(root.size(), 36u);
    // A proxy made on a proxy. Asking for its table below must lead through root to the table at
    // the top.
    const std::string child = create_proxy(root);
    ASSERT_EQ(child.size(), 36u);
    EXPECT_EQ(call("get_proxy_table_id", R"({"proxy_id":")" + child + R"("})")
                  ["response_param"]["table_id"].asString(), table);
    Json::Value info = call("get_table_info", R"({"proxy_id":")" + child + R"("})");
    EXPECT_EQ(info["response_param"]["row_num"].asInt(), 3);
    EXPECT_EQ(info["response_param"]["column_num"].asInt(), 2);

    // An unknown ref id is answered with nothing at all.
    EXPECT_EQ(call("create_proxy", R"({"ref_id":"nope"})"), Json::Value(Json::objectValue));
    // The table id is valid here, so the empty session is the only reason left for refusing.
    EXPECT_EQ(first_code(call("create_proxy", R"({"ref_id":")" + table + R"("})", "")),
              "DM_SYS_SESSION_ID_IS_INVALID");
}

TEST_F(DmTableSessionOps, DeleteProxyAnnouncesSubtree) {
    const std::string table = register_table(table_path_);
    register_at_session("s1");
    const std::string root = create_proxy(table);
    const std::string a = create_proxy(root);
    const std::string b = create_proxy(root);
    Json::Value r = call("delete_proxy", R"({"proxy_id":")" + root + R"("})");
    EXPECT_FALSE(r.isMember("error_messages"));
    Json::Value e = next_event();
    EXPECT_EQ(e["event_type_id"].asString(), "deleted");
    // The two lists are separate: proxy_ids holds the proxy named in the request,
    // propagate_proxy_ids the ones that went with it.
    ASSERT_EQ(e["proxy_ids"].size(), 1u);
    EXPECT_EQ(e["proxy_ids"][0].asString(), root);
    ASSERT_EQ(e["propagate_proxy_ids"].size(), 2u);
    // Compared as a set because the order of the two children does not matter.
    std::set<std::string> children{e["propagate_proxy_ids"][0].asString(),
                                   e["propagate_proxy_ids"][1].asString()};
    EXPECT_EQ(children, (std::set<std::string>{a, b}));

    // Deleting it again still announces the failure to the session.
    r = call("delete_proxy", R"({"proxy_id":")" + root + R"("})");
    EXPECT_EQ(first_code(r), "DM_RPC_PROXY_ID_IS_INVALID");
    e = next_event();
    EXPECT_EQ(first_code(e), "DM_RPC_PROXY_ID_IS_INVALID");
    EXPECT_FALSE(e.isMember("propagate_proxy_ids"));
    // Child a was never named in a deletion, yet it is gone together with its root.
    EXPECT_EQ(first_code(call("get_table_info", R"({"proxy_id":")" + a + R"("})")),
              "DM_RPC_PROXY_ID_IS_INVALID");
    EXPECT_EQ(first_code(call("get_table_info", "{}")), "DM_RPC_NO_PROXY_ID");
}

TEST_F(DmTableSessionOps, DeleteSessionListsDescendantsOnly) {
    const std::string table = register_table(table_path_);
    // The deletion below is sent under s2, so the client has to listen there to get its event.
    register_at_session("s2");
    const std::string root = create_proxy(table, "s2");
    // The child belongs to another session, so it is reached only as a descendant of the root.
    const std::string child = create_proxy(root, "s3");
    Json::Value r = call("delete_session", R"({"session_id":"s2"})", "s2");
    EXPECT_EQ(r["response_param"]["result"], Json::Value(true));
    Json::Value e = next_event();
    EXPECT_EQ(e["event_type_id"].asString(), "deleted");
    // One entry, not two: root belonged to the deleted session itself and is left out of the list,
    // although the lookup below shows that it is gone too.
    ASSERT_EQ(e["propagate_proxy_ids"].size(), 1u);
    EXPECT_EQ(e["propagate_proxy_ids"][0].asString(), child);
    EXPECT_EQ(first_code(call("get_proxy_table_id", R"({"proxy_id":")" + root + R"("})")),
              "DM_RPC_PROXY_ID_IS_INVALID");

    // A session without proxies: still a "deleted" event, with an empty list.
    call("delete_session", R"({"session_id":"s2"})", "s2");
    e = next_event();
    // A missing member would read as null, which is not equal to an empty array, so this also
    // proves that the list is present.
    EXPECT_EQ(e["propagate_proxy_ids"], Json::Value(Json::arrayValue));
}

TEST_F(DmTableSessionOps, StartSessionWithoutIdAnswersFalse) {
    Json::Value r = call("start_session", "{}");
    EXPECT_EQ(first_code(r), "DM_JSON_NO_REQUIRED_STRING");
    // The answer carries the error and a false result together, so a client that looks at the
    // result alone still sees the failure.
    EXPECT_EQ(r["response_param"]["result"], Json::Value(false));
}

TEST_F(DmTableSessionOps, ListFileIsKcfFiles) {
    const std::string part = server_->folder().write(
        "p.kcf", make_kcf_file({{"n", 2, {7, 8}, {}, {}}}));
    // Code 0 in the kcfFiles column picks the first string of its dictionary, the path of p.kcf.
    // That column is what makes the file a list of other files.
    const std::string list = server_->folder().write(
        "list.kcf", make_kcf_file({{"kcfFiles", 1, {0}, {}, {part}}}));
    const std::string id = register_table(list);
    EXPECT_EQ(call("get_table_type", R"({"table_id":")" + id + R"("})")
                  ["response_param"]["table_type"].asString(), "kcf_files");
    const std::string proxy = create_proxy(id);
    Json::Value info = call("get_table_info", R"({"proxy_id":")" + proxy + R"("})");
    // The two rows come from p.kcf, as the list file itself has only one. The column count is 1 in
    // both files, so the row count is what tells them apart.
    EXPECT_EQ(info["response_param"]["row_num"].asInt(), 2);
    EXPECT_EQ(info["response_param"]["column_num"].asInt(), 1);
}

}  // namespace
}  // namespace qel::dm::test
