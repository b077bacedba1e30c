// A master server end to end: a real dm_server in master mode on a loopback port, whose requests
// run in real worker processes it starts itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "qel/dm/server/dm_log_setup.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"
#include "support/dm_worker_test_support.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

std::string echo(const std::string& id, const std::string& message,
                 const std::string& type = "sync_echo") {
    return make_request(type, id, "s1", R"({"message":")" + message + R"("})");
}

class DmMasterE2E : public ::testing::Test {
  protected:
    // A master of `workers` workers; `program` empty: dm_server itself. `edit` changes the
    // initialization document of master and workers alike.
    void start(int workers, const std::string& program = "",
               const std::function<void(Json::Value&)>& edit = {}) {
        server_ = std::make_unique<dm_test_server>([&](Json::Value& ini) {
            if (edit) edit(ini);
            make_master(ini, workers, program);
            folder_ = folder_of(ini);
        });
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
    }
    std::unique_ptr<dm_wire_client> connect() {
        auto c = server_->connect();
        EXPECT_TRUE(c->is_connected());
        return c;
    }
    // The process ids of the workers the master has started, from its log.
    std::vector<pid_t> worker_pids() const {
        std::vector<pid_t> pids;
        const std::string log = server_->log_text();
        static const std::regex line("create worker process: process_id=([0-9]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
             it != std::sregex_iterator(); ++it) {
            const pid_t pid = std::stoi((*it)[1].str());
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
        return pids;
    }
    // The answer to one request, checked to be the reply to it.
    Json::Value call(dm_wire_client& c, const std::string& type, const std::string& param_json) {
        const std::string id = "req-" + std::to_string(++counter_);
        EXPECT_TRUE(send(c, make_request(type, id, "s1", param_json)));
        auto reply = next_reply(c);
        EXPECT_TRUE(reply.has_value()) << type << " got no answer";
        if (!reply) return Json::Value();
        EXPECT_EQ(reply->request_id, id);
        last_reply_size_ = reply->json.size();
        return parse_json(reply->json);
    }
    std::string worker_log() const {
        std::ifstream in(server::log_file_path_for_today(folder_ + "/worker"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool wait_for_worker_log(const std::string& needle) const {
        for (int i = 0; i < 1000; ++i) {
            if (worker_log().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<dm_test_server> server_;
    std::string folder_;
    int counter_ = 0;
    std::size_t last_reply_size_ = 0;
};

TEST_F(DmMasterE2E, RequestsAndEventsGoThroughWorkers) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    auto c = connect();
    ASSERT_TRUE(
        send(*c, make_request("register_at_session", "r0", "s1", R"({"session_id":"s1"})")));
    auto registered = next_reply(*c);
    ASSERT_TRUE(registered.has_value());
    ASSERT_TRUE(send(*c, echo("r1", "hello")));
    auto reply = next_reply(*c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "r1");
    EXPECT_EQ(parse_json(reply->json)["response_param"]["message"].asString(), "hello");
    // The master keeps the session registration the worker's answer announced.
    ASSERT_TRUE(send(*c, echo("r2", "to the session", "async_echo")));
    bool event_seen = false;
    for (int i = 0; i < 2; ++i) {
        auto next = next_reply(*c);
        ASSERT_TRUE(next.has_value());
        if (next->kind == 'E') {
            event_seen = true;
            EXPECT_EQ(parse_json(next->json)["response_param"]["message"].asString(),
                      "to the session");
        }
    }
    EXPECT_TRUE(event_seen);
    // One request at a time: one worker served them all, and it outlived the request threads
    // that used it.
    EXPECT_EQ(worker_pids().size(), 1u);
}

TEST_F(DmMasterE2E, AWorkerThatCannotStartIsAnsweredWithTheError) {
    ASSERT_NO_FATAL_FAILURE(start(1, "/nonexistent/dm_server"));
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("r1", "hello")));
    auto reply = next_reply(*c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "r1");
    const Json::Value body = parse_json(reply->json);
    ASSERT_EQ(body["error_messages"].size(), 1u) << reply->json;
    EXPECT_EQ(body["error_messages"][0][0].asString(), "DM_SYS_FAILED_STARTING_WORKER_PROCESS");
}

// "request_max_size" bounds what a client sends, not what it is answered: a page of rows far larger
// than the limit comes back through the worker whole, and the worker serves on.
TEST_F(DmMasterE2E, AnswersLargerThanTheRequestLimitArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(
        start(1, "", [](Json::Value& ini) { ini["request_max_size"] = 200000; }));
    constexpr int rows = 60000;
    dm_kcf_test_column column{"n", 2, {}, {}, {}};
    for (int r = 0; r < rows; ++r) column.ints.push_back(1000000000 + r);
    const std::string file = server_->folder().write("big.kcf", make_kcf_file({column}));
    auto c = connect();
    const std::string table =
        call(*c, "register_table",
             R"({"resource_url":")" + file + R"("})")["response_param"]["table_id"]
            .asString();
    ASSERT_FALSE(table.empty());
    const std::string proxy =
        call(*c, "create_proxy", R"({"ref_id":")" + table + R"("})")["response_param"]["proxy_id"]
            .asString();
    ASSERT_FALSE(proxy.empty());

    const Json::Value page =
        call(*c, "get_data", R"({"proxy_id":")" + proxy + R"(","column_names":["n"]})");
    EXPECT_GT(last_reply_size_, 1000000u);
    ASSERT_FALSE(page.isMember("error_messages")) << page["error_messages"].toStyledString();
    const Json::Value& values = page["response_param"]["data"]["n"];
    ASSERT_EQ(values.size(), static_cast<Json::ArrayIndex>(rows));
    EXPECT_EQ(values[0].asInt(), 1000000000);
    EXPECT_EQ(values[rows - 1].asInt(), 1000000000 + rows - 1);
    EXPECT_EQ(page["response_param"]["length"].asInt(), rows);

    // The same worker answers the next request: nothing was refused or broken on the way.
    EXPECT_EQ(
        call(*c, "sync_echo", R"({"message":"after"})")["response_param"]["message"].asString(),
        "after");
    EXPECT_EQ(worker_pids().size(), 1u);
}

// A worker lost in the middle of a request: the client learns which request failed by its type
// and id, and only the master's log holds the request text.
TEST_F(DmMasterE2E, AWorkerLostDuringARequestIsAnsweredWithoutTheRequestText) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    auto c = connect();
    const std::string body_text = "text-that-only-the-request-holds";
    ASSERT_TRUE(send(*c, make_request("sync_echo", "r-lost", "s1",
                                      R"({"message":"wait","note":")" + body_text + R"("})")));
    // The worker sleeps in the request when it is killed.
    for (int i = 0; i < 1500 && worker_log().find("DO REQUEST:sync_echo") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto pids = worker_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);

    auto reply = next_reply(*c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->request_id, "r-lost");
    const Json::Value errors = parse_json(reply->json)["error_messages"];
    ASSERT_GE(errors.size(), 1u) << reply->json;
    const Json::Value& outer = errors[errors.size() - 1];
    EXPECT_EQ(outer[0].asString(), "DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS");
    EXPECT_EQ(outer[1].asString(), "request_type=sync_echo request_id=r-lost");
    EXPECT_EQ(reply->json.find(body_text), std::string::npos) << reply->json;
    EXPECT_EQ(reply->json.find("request_param"), std::string::npos) << reply->json;
    EXPECT_TRUE(server_->wait_for_log(body_text)) << server_->log_text();
}

// A worker that stops answering (stopped while it sleeps in an echo) is given up after
// "worker_answer_timeout_ms": the client is answered with the failure as for a worker lost
// mid-request, the stopped worker is killed and the next request is served by a new one.
TEST_F(DmMasterE2E, AWorkerThatStopsAnsweringIsReplacedAfterTheAnswerTimeOut) {
    ASSERT_NO_FATAL_FAILURE(
        start(1, "", [](Json::Value& ini) { ini["worker_answer_timeout_ms"] = 1500; }));
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("r-stopped", "wait")));
    for (int i = 0; i < 1500 && worker_log().find("DO REQUEST:sync_echo") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto pids = worker_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);

    // Well before the stopped worker could ever answer, and within a liveness bound.
    auto reply = next_reply(*c, std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << "no answer after the time-out";
    EXPECT_EQ(reply->request_id, "r-stopped");
    const Json::Value errors = parse_json(reply->json)["error_messages"];
    ASSERT_GE(errors.size(), 1u) << reply->json;
    const Json::Value& outer = errors[errors.size() - 1];
    EXPECT_EQ(outer[0].asString(), "DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS");
    EXPECT_EQ(outer[1].asString(), "request_type=sync_echo request_id=r-stopped");
    EXPECT_TRUE(server_->wait_for_log("worker did not answer in time: process_id=" +
                                      std::to_string(pids[0]) + " timeout_ms=1500"));
    EXPECT_TRUE(wait_until_ended(pids[0]));

    for (const char* id : {"r-after-1", "r-after-2"}) {
        ASSERT_TRUE(send(*c, echo(id, "fresh")));
        auto next = next_reply(*c);
        ASSERT_TRUE(next.has_value()) << id;
        EXPECT_EQ(next->request_id, id);
        EXPECT_EQ(parse_json(next->json)["response_param"]["message"].asString(), "fresh");
    }
    const auto now = worker_pids();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NE(now[1], pids[0]);
}

// A request stopped in the master (its time budget spent, or its client gone) is stopped in its
// worker too: the worker ends it as a standalone server would (what it made undone), answers, and
// serves the next request. A worker that cannot take the stop (stopped itself) is killed after
// the grace and replaced. With a budget the client is answered with the stop.
TEST_F(DmMasterE2E, AStoppedRequestIsStoppedInItsWorker) {
    struct stop_case {
        const char* what;
        bool budget;          // else the client leaves
        bool worker_stopped;  // SIGSTOP: the worker cannot take the stop
    };
    for (const stop_case& sc :
         {stop_case{"time budget", true, false}, stop_case{"client gone", false, false},
          stop_case{"time budget, worker stopped", true, true}}) {
        SCOPED_TRACE(sc.what);
        ASSERT_NO_FATAL_FAILURE(start(1, "", [&](Json::Value& ini) {
            if (sc.budget) ini["request_time_budget_ms"] = 500;
        }));
        auto c = connect();
        ASSERT_TRUE(send(*c, echo("r-long", "wait")));
        for (int i = 0; i < 1500 && worker_log().find("DO REQUEST:sync_echo") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto pids = worker_pids();
        ASSERT_EQ(pids.size(), 1u);
        if (sc.worker_stopped) ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
        if (sc.budget) {
            auto reply = next_reply(*c, std::chrono::seconds(20));
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->request_id, "r-long");
            const Json::Value errors = parse_json(reply->json)["error_messages"];
            ASSERT_GE(errors.size(), 1u) << reply->json;
            EXPECT_EQ(errors[0][0].asString(), "DM_SYS_UNKNOWN_ERROR") << reply->json;
            EXPECT_EQ(errors[0][1].asString(), "request stopped: request_time_budget_ms=500")
                << reply->json;
        } else {
            c->close();
            c = connect();
        }
        EXPECT_TRUE(server_->wait_for_log("stop the worker's request: process_id=" +
                                          std::to_string(pids[0]) + " request_number=1"));
        if (sc.worker_stopped) {
            EXPECT_TRUE(server_->wait_for_log("worker process gone: process_id=" +
                                              std::to_string(pids[0]) + " reason=request stopped"));
            EXPECT_TRUE(wait_until_ended(pids[0], std::chrono::seconds(5)));
        } else {
            EXPECT_TRUE(wait_for_worker_log("request stopped by the master: request_number=1"));
        }
        ASSERT_TRUE(send(*c, echo("r-after", "fresh")));
        auto next = next_reply(*c);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->request_id, "r-after");
        EXPECT_EQ(parse_json(next->json)["response_param"]["message"].asString(), "fresh");
        const auto now = worker_pids();
        EXPECT_EQ(now.size(), sc.worker_stopped ? 2u : 1u);
        server_.reset();
    }
}

// Workers must answer from the master's own store: a master whose workers' initialization file
// would give them another one refuses to start, and says why.
TEST(DmMasterStart, RefusesAWorkerInitializationFileItCannotUse) {
    struct refused {
        const char* what;
        std::function<void(Json::Value& worker)> edit;  // null: the file is removed
        const char* logged;
    };
    const refused cases[] = {
        {"another store",
         [](Json::Value& w) {
             w["repository"]["persisitent_data_url"] =
                 w["repository"]["persisitent_data_url"].asString() + "_other";
         },
         "worker initfile names another repository: "},
        {"another table folder", [](Json::Value& w) { w["repository"]["table_data_url"] = "/tmp"; },
         "worker initfile names another repository: "},
        {"not worker mode", [](Json::Value& w) { w["server_mode"] = "standalone"; },
         "worker initfile does not select server_mode worker: "},
        {"no repository", [](Json::Value& w) { w.removeMember("repository"); },
         "worker initfile cannot be used: "},
        {"missing file", nullptr, "worker initfile cannot be used: "},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        std::string worker_file;
        dm_test_server server([&](Json::Value& ini) {
            make_master(ini, 1);
            worker_file = ini["worker"]["worker_initfile_path_url"].asString();
        });
        if (c.edit) {
            Json::Value worker = parse_json([&] {
                std::ifstream in(worker_file);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }());
            c.edit(worker);
            std::ofstream(worker_file, std::ios::trunc) << worker.toStyledString();
        } else {
            std::filesystem::remove(worker_file);
        }
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), 1);
        EXPECT_NE(server.log_text().find(std::string("fail to check worker initfile: ") + c.logged),
                  std::string::npos)
            << server.log_text();
    }
    // The same repository written another way is the same repository.
    dm_test_server server([&](Json::Value& ini) {
        make_master(ini, 1);
        const std::string worker_file = ini["worker"]["worker_initfile_path_url"].asString();
        std::ifstream in(worker_file);
        Json::Value worker = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
        worker["repository"]["persisitent_data_url"] =
            worker["repository"]["persisitent_data_url"].asString() + "/../repository/.";
        std::ofstream(worker_file, std::ios::trunc) << worker.toStyledString();
    });
    ASSERT_TRUE(server.start()) << server.log_text();
}

TEST_F(DmMasterE2E, TerminationTellsWorkersToExitAndRemovesThePipes) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("r1", "hello")));
    ASSERT_TRUE(next_reply(*c).has_value());
    const auto pids = worker_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_socket(folder_ + "/pipe_0"));
    ASSERT_TRUE(server_->process().send_signal(SIGTERM));
    EXPECT_EQ(server_->wait_exit(), 0) << server_->stderr_text();
    EXPECT_TRUE(wait_until_ended(pids[0]));
    EXPECT_NE(worker_log().find("dm_worker_server::terminated"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/pipe_0"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/pipe_1"));
}

TEST_F(DmMasterE2E, ShutdownRequestEndsMasterAndWorkers) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    auto c = connect();
    ASSERT_TRUE(send(*c, make_request("shutdown_server", "r1", "s1")));
    EXPECT_EQ(server_->wait_exit(), 0);
    for (pid_t pid : worker_pids()) EXPECT_TRUE(wait_until_ended(pid));
}

TEST_F(DmMasterE2E, NoWorkerOutlivesAKilledMaster) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    // Two requests at once start both workers, each busy for three seconds: a worker that only
    // noticed its master's end through the pipe would finish its request first.
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(send(*a, echo("ra", "wait")));
    ASSERT_TRUE(send(*b, echo("rb", "wait")));
    std::size_t started = 0;
    for (int i = 0; i < 1500 && started < 2; ++i) {
        const std::string log = worker_log();
        started = 0;
        for (auto at = log.find("DO REQUEST:sync_echo"); at != std::string::npos;
             at = log.find("DO REQUEST:sync_echo", at + 1))
            ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(started, 2u);
    const auto pids = worker_pids();
    ASSERT_EQ(pids.size(), 2u);
    server_->process().kill();  // SIGKILL: no termination code runs in the master
    for (pid_t pid : pids) EXPECT_TRUE(wait_until_ended(pid)) << pid;
    // Ended by the parent-death signal, in the middle of their requests.
    EXPECT_EQ(worker_log().find("DONE REQUEST:sync_echo"), std::string::npos) << worker_log();
    // The store is sound, and a new master on it serves.
    EXPECT_EQ(sqlite_integrity_check(folder_ + "/repository/persistent_data.db"), "ok");
    ASSERT_TRUE(server_->start()) << server_->stderr_text();
    auto c = connect();
    ASSERT_TRUE(send(*c, echo("r-after", "after")));
    auto reply = next_reply(*c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_json(reply->json)["response_param"]["message"].asString(), "after");
}

}  // namespace
}  // namespace qel::dm::test
