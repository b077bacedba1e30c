// A master whose workers are killed under load: 16 clients send mixed requests (echo, create_proxy,
// get_table_info, filter_data_by on a small registered table) through a real master with real
// workers, while a killer sends SIGKILL to a random worker 200 times, between requests and in the
// middle of them. Every request must be answered (by its result or by an error), nothing
// acknowledged may be lost, the store must pass "pragma integrity_check", and the master must go
// on serving.
//
// Many processes over a few seconds: labelled no_tsan with the rest of this folder
// (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

constexpr int clients = 16;
constexpr int workers = 4;
constexpr int kills = 200;
constexpr int table_rows = 40;

// The codes a request may fail with when its worker is killed under it (or while it starts).
const std::set<std::string> kill_codes = {
    "DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS",
    "DM_SYS_FAILED_STARTING_WORKER_PROCESS",
    "DM_SYS_FAILED_READING_PIPE",
};

class findings {
  public:
    void fail(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock_);
        if (texts_.size() < 10) texts_.push_back(what);
        ++failures_;
    }
    void count_error(const std::string& code) {
        std::lock_guard<std::mutex> guard(lock_);
        ++errors_[code];
    }
    std::size_t failures() {
        std::lock_guard<std::mutex> guard(lock_);
        return failures_;
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string all;
        for (const auto& t : texts_) all += t + "\n";
        all += "errors:";
        for (const auto& [code, n] : errors_) all += " " + code + "=" + std::to_string(n);
        return all;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    std::map<std::string, std::size_t> errors_;
    std::size_t failures_ = 0;
};

// The live (not yet reaped) children of `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == parent && state != 'Z') found.push_back(std::stoi(name));
    }
    return found;
}

// One client: its own session and proxy on the shared table, one request at a time, four kinds in
// turn. Answers are either right or errors; a proxy once acknowledged must stay known.
class load_client {
  public:
    load_client(const dm_test_server& server, int index, const std::string& table_id,
                findings& found)
        : server_(server), index_(index), table_id_(table_id), found_(found) {}

    void run(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& answered) {
        c_ = server_.connect();
        if (!c_->is_connected()) return found_.fail(prefix() + "cannot connect");
        for (int n = 0; !stop; ++n) {
            if (!one(n)) return;
            answered.fetch_add(1);
        }
    }

  private:
    std::string prefix() const { return "c" + std::to_string(index_) + ": "; }

    // The response to request `id` (events of other requests are skipped), or null after a
    // failure was recorded.
    std::optional<Json::Value> ask(const std::string& type, const std::string& id,
                                   const std::string& param) {
        if (!send(*c_, make_request(type, id, "s" + std::to_string(index_), param))) {
            found_.fail(prefix() + "cannot send " + id);
            return std::nullopt;
        }
        for (;;) {
            auto reply = next_reply(*c_, 60s);
            if (!reply) {
                found_.fail(prefix() + "no answer to " + type + " " + id);
                return std::nullopt;
            }
            if (reply->kind == 'R' && reply->request_id == id) return parse_json(reply->json);
            if (reply->kind == 'R') {
                found_.fail(prefix() + "answer to " + reply->request_id + " for " + id);
                return std::nullopt;
            }
        }
    }

    // True when `r` is an error; an error other than those of a killed worker is a failure.
    bool is_error(const Json::Value& r, const std::string& what) {
        const Json::Value& errors = r["error_messages"];
        if (errors.empty()) return false;
        const std::string code = errors[0].isArray() ? errors[0][0].asString() : "?";
        found_.count_error(code);
        if (!kill_codes.count(code)) found_.fail(prefix() + what + ": " + r.toStyledString());
        return true;
    }

    bool one(int n) {
        const std::string id = "c" + std::to_string(index_) + "-" + std::to_string(n);
        // Until this client has a proxy, it asks for one.
        const int kind = proxy_id_.empty() ? 1 : n % 4;
        switch (kind) {
            case 0: {
                const std::string message = "m" + std::to_string(n);
                auto r = ask("sync_echo", id, R"({"message":")" + message + R"("})");
                if (!r) return false;
                if (!is_error(*r, "echo") && (*r)["response_param"]["message"] != message)
                    found_.fail(prefix() + "echo " + id + ": " + r->toStyledString());
                return true;
            }
            case 1: {
                auto r = ask("create_proxy", id, R"({"ref_id":")" + table_id_ + R"("})");
                if (!r) return false;
                if (is_error(*r, "create_proxy")) return true;
                const std::string proxy = (*r)["response_param"]["proxy_id"].asString();
                if (proxy.empty()) found_.fail(prefix() + "no proxy id: " + r->toStyledString());
                if (proxy_id_.empty()) proxy_id_ = proxy;
                return true;
            }
            case 2: {
                auto r = ask("get_table_info", id, R"({"proxy_id":")" + proxy_id_ + R"("})");
                if (!r) return false;
                if (!is_error(*r, "get_table_info") &&
                    (*r)["response_param"]["column_num"].asInt() != 2)
                    found_.fail(prefix() + "table info " + id + ": " + r->toStyledString());
                return true;
            }
            default: {
                const std::string bound = std::to_string(n % table_rows);
                auto r = ask(
                    "filter_data_by", id,
                    R"({"proxy_id":")" + proxy_id_ +
                        R"(","conditions":[{"column_name":"n","condition_type_id":">=","condition":)" +
                        bound + "}]}");
                if (!r) return false;
                is_error(*r, "filter_data_by");
                return true;
            }
        }
    }

    const dm_test_server& server_;
    const int index_;
    const std::string table_id_;
    findings& found_;
    std::unique_ptr<dm_wire_client> c_;
    std::string proxy_id_;
};

TEST(DmMasterKillSoak, EveryRequestIsAnsweredWhileWorkersAreKilledAndTheStoreStaysSound) {
    std::string folder;
    dm_test_server server([&](Json::Value& ini) {
        ini["log"]["level"] = "info";
        make_master(ini, workers, "", "info");
        folder = folder_of(ini);
    });
    {
        std::ofstream csv(folder + "/t.csv");
        csv << "n,c\n";
        for (int i = 0; i < table_rows; ++i)
            csv << i << ","
                << "abc"[i % 3] << "\n";
    }
    kcf::import_csv(folder + "/t.csv", folder + "/t.kcf");
    ASSERT_TRUE(server.start()) << server.stderr_text();

    auto setup = server.connect();
    ASSERT_TRUE(send(*setup, make_request("register_table", "reg", "s",
                                          R"({"resource_url":")" + folder + R"(/t.kcf"})")));
    auto registered = next_reply(*setup);
    ASSERT_TRUE(registered.has_value());
    const std::string table_id =
        parse_json(registered->json)["response_param"]["table_id"].asString();
    ASSERT_FALSE(table_id.empty()) << registered->json;

    findings found;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::vector<std::unique_ptr<load_client>> load;
    // Room for all first: a thread reads its entry while the next ones are added.
    load.reserve(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        load.push_back(std::make_unique<load_client>(server, i, table_id, found));
        threads.emplace_back([&, i] { load[i]->run(stop, answered); });
    }

    // The killer: mostly a random worker that has connected to the master (the master's log
    // names it once it serves), so it is between requests or in one; every eighth kill any
    // worker, so some die while they start. After each kill, a random pause of up to 15 ms.
    std::mt19937 random(20261216);
    std::set<pid_t> connected;
    std::ifstream log(server.log_file_path());
    std::string pending;
    int killed = 0;
    int waits = 0;  // times no worker of the kind wanted was there
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (killed < kills && std::chrono::steady_clock::now() < give_up) {
        log.clear();
        for (std::string line; std::getline(log, line);) {
            if (log.eof()) {
                pending += line;  // a line still being written
                break;
            }
            line = pending + line;
            pending.clear();
            static const std::string marker = "create worker process: process_id=";
            const auto at = line.find(marker);
            if (at != std::string::npos)
                connected.insert(std::stoi(line.substr(at + marker.size())));
        }
        std::vector<pid_t> targets;
        const bool any = killed % 8 == 7;
        for (pid_t pid : children_of(server.process().pid()))
            if (any || connected.count(pid)) targets.push_back(pid);
        if (targets.empty()) {
            ++waits;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (::kill(targets[random() % targets.size()], SIGKILL) == 0) ++killed;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 16));
    }
    const std::uint64_t answered_at_last_kill = answered.load();
    // Some more requests with no worker killed.
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(killed, kills);
    EXPECT_EQ(found.failures(), 0u) << found.text();
    EXPECT_GT(answered.load(), answered_at_last_kill) << "no progress after the last kill";
    RecordProperty("answered", static_cast<int>(answered.load()));
    RecordProperty("errors", found.text());
    RecordProperty("waits_for_a_worker", waits);

    // Still serving, from the same store: the table and a proxy made before the kills.
    auto after = server.connect();
    ASSERT_TRUE(send(*after, make_request("create_proxy", "after-1", "s",
                                          R"({"ref_id":")" + table_id + R"("})")));
    auto created = next_reply(*after);
    ASSERT_TRUE(created.has_value());
    const std::string proxy = parse_json(created->json)["response_param"]["proxy_id"].asString();
    ASSERT_FALSE(proxy.empty()) << created->json;
    ASSERT_TRUE(send(*after, make_request("get_table_info", "after-2", "s",
                                          R"({"proxy_id":")" + proxy + R"("})")));
    auto info = next_reply(*after);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(parse_json(info->json)["response_param"]["row_num"].asInt(), table_rows)
        << info->json;

    EXPECT_EQ(sqlite_integrity_check(folder + "/repository/persistent_data.db"), "ok");
}

}  // namespace
}  // namespace qel::dm::test
