// The master's side of worker processes, with real workers (dm_server in worker mode).
#include "qel/dm/server/dm_worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "qel/dm/util/dm_exception.h"
#include "support/dm_test_server.h"
#include "support/dm_worker_test_support.h"

namespace qel::dm::server {
namespace {

using test::dm_worker_folder;
using test::make_request;
using test::parse_json;
using test::wait_until_ended;

// The pipe name is only a base: the pool appends an underscore and the worker's index, so worker 1
// uses "pipe_1". It lies in the test's own folder, which keeps the pipes of different tests apart.
dm_worker_pool_settings settings_for(const dm_worker_folder& folder, std::size_t count) {
    dm_worker_pool_settings settings;
    settings.program_url = DM_SERVER_BINARY;
    settings.init_file_url = folder.init_file();
    settings.pipe_name = folder.file("pipe");
    settings.worker_count = count;
    return settings;
}

// The message is put into the JSON without escaping, so it must not contain quotes or backslashes.
// The text "wait" makes the worker hold the request for a while, which several tests use to keep
// it busy.
std::string echo(const std::string& message, const std::string& request_id = "r1") {
    return make_request("sync_echo", request_id, "s1", "{\"message\":\"" + message + "\"}");
}

// The echoed message of a response, or the response itself when it has none.
std::string echoed(const dm_request_outcome& outcome) {
    const Json::Value response = parse_json(outcome.response);
    // A failed request has no such member, and JsonCpp then yields null, so the whole response is
    // returned and the failed comparison shows the reason.
    if (response["response_param"]["message"].isString())
        return response["response_param"]["message"].asString();
    return outcome.response;
}

// The failure codes of a response's "error_messages", innermost first.
std::vector<std::string> error_codes(const dm_request_outcome& outcome) {
    std::vector<std::string> codes;
    const Json::Value response = parse_json(outcome.response);
    // Each entry is a pair with the code at index 0 and the message at index 1. A response without
    // errors gives an empty list.
    for (const auto& entry : response["error_messages"]) codes.push_back(entry[0].asString());
    return codes;
}

TEST(DmWorkerPool, WorkersStartOnFirstUseAndServeInOrder) {
    dm_worker_folder folder;
    dm_worker_pool pool(settings_for(folder, 3));
    ASSERT_EQ(pool.size(), 3u);
    // A pid of -1 means that no process is running: building the pool starts nothing.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.proxy(i).worker_pid(), -1);
    EXPECT_EQ(pool.proxy(1).command_line(), std::string(DM_SERVER_BINARY) + " -i " +
                                                folder.init_file() + " -p " +
                                                folder.file("pipe_1"));

    dm_request_outcome outcome;
    pool.forward("client-1", echo("hello"), outcome);
    EXPECT_EQ(echoed(outcome), "hello");
    EXPECT_EQ(outcome.request_type, "sync_echo");
    EXPECT_EQ(outcome.request_id, "r1");
    EXPECT_EQ(outcome.session_id, "s1");
    EXPECT_EQ(outcome.event, "");
    const pid_t first = pool.proxy(0).worker_pid();
    EXPECT_GT(first, 0);
    EXPECT_EQ(pool.proxy(1).worker_pid(), -1);  // one request at a time: one worker

    // Long texts and an event travel back whole.
    const std::string big(300000, 'm');
    // A text of this length is not likely to arrive in one read, so request and response both have
    // to be put together from pieces.
    pool.forward("client-1", echo(big, "r2"), outcome);
    EXPECT_EQ(echoed(outcome), big);
    pool.forward("client-1",
                 make_request("async_echo", "r3", "s1", "{\"message\":\"to everyone\"}"), outcome);
    // The text of an async_echo is delivered through the event field, which stayed empty for the
    // sync_echo above.
    EXPECT_EQ(parse_json(outcome.event)["response_param"]["message"].asString(), "to everyone");
    // The same pid shows that the worker was kept and not started anew for each request.
    EXPECT_EQ(pool.proxy(0).worker_pid(), first);

    // A text that is not a request gets no response from the worker, only the reason.
    pool.forward("client-1", "not json", outcome);
    EXPECT_EQ(outcome.response, "");
    EXPECT_NE(outcome.error, "");
    EXPECT_EQ(pool.proxy(0).worker_pid(), first);
}

TEST(DmWorkerPool, WorkerKilledBetweenRequestsIsStartedAgain) {
    dm_worker_folder folder;
    dm_worker_pool pool(settings_for(folder, 1));
    dm_request_outcome outcome;
    pool.forward("c", echo("one"), outcome);
    // The second round kills the replacement, so a restarted worker has to be replaceable as well.
    for (int round = 0; round < 2; ++round) {
        const pid_t before = pool.proxy(0).worker_pid();
        ASSERT_GT(before, 0);
        ASSERT_EQ(::kill(before, SIGKILL), 0);
        // kill() returns once the signal is sent, not when the process is gone. Without this wait
        // the next request could still reach the dying worker and be lost with it.
        ASSERT_TRUE(wait_until_ended(before));
        // The request never reached the dead worker, so a new one serves it.
        pool.forward("c", echo("two"), outcome);
        EXPECT_EQ(echoed(outcome), "two");
        EXPECT_NE(pool.proxy(0).worker_pid(), before);
    }
}

TEST(DmWorkerPool, WorkerKilledDuringARequestIsReportedNotRetried) {
    dm_worker_folder folder;
    dm_worker_pool pool(settings_for(folder, 1));
    dm_request_outcome outcome;
    pool.forward("c", echo("warm up"), outcome);
    const pid_t worker = pool.proxy(0).worker_pid();
    // The first log entry must be there before the thread starts, so that the second one can only
    // come from the request that is to be interrupted.
    ASSERT_TRUE(folder.wait_for_log("DO REQUEST:sync_echo", 1));

    dm_request_outcome failed;
    // Uses execute(), which turns a failure into an answer in the outcome. An exception from
    // forward() would leave the thread function and terminate the whole test program.
    std::thread request([&] { pool.execute("c", echo("wait", "r-wait"), failed); });
    // The worker has the request (it sleeps in it) when it is killed.
    ASSERT_TRUE(folder.wait_for_log("DO REQUEST:sync_echo", 2));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // The thread writes the outcome without a lock, so it may be read only after the join.
    request.join();

    // Answered with the failure, as any failed request is.
    EXPECT_EQ(failed.request_id, "r-wait");
    EXPECT_EQ(failed.request_type, "sync_echo");
    const std::vector<std::string> codes = error_codes(failed);
    ASSERT_FALSE(codes.empty()) << failed.response;
    // The first code is the cause, the broken read from the pipe; the last is the one added around
    // it for the request as a whole.
    EXPECT_EQ(codes.front(), util::DM_SYS_FAILED_READING_PIPE);
    EXPECT_EQ(codes.back(), util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS);
    // The answer names the request by its type and id; the request text stays out of it.
    const Json::Value errors = parse_json(failed.response)["error_messages"];
    EXPECT_EQ(errors[errors.size() - 1][1].asString(), "request_type=sync_echo request_id=r-wait");
    EXPECT_EQ(failed.response.find("request_param"), std::string::npos) << failed.response;

    pool.forward("c", echo("after"), outcome);
    EXPECT_EQ(echoed(outcome), "after");
    EXPECT_NE(pool.proxy(0).worker_pid(), worker);
    // Three requests reached a worker: the one that may have been applied was not sent again.
    EXPECT_EQ(folder.count_in_log("DO REQUEST:sync_echo"), 3u);
}

TEST(DmWorkerPool, WorkersThatCannotStart) {
    dm_worker_folder folder;
    const std::string not_executable = folder.file("not_executable");
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);
    struct start_case {
        const char* name;
        std::string program;
        std::string init_file;
        std::string expected;  // in the failure's message
    };
    // On Linux 2 is ENOENT and 13 is EACCES, which a folder gives as well as a file without the
    // execute bit. In the last row the program does start, but ends with code 1 because its init
    // file does not exist, so an exit code is reported in place of a system error.
    const start_case cases[] = {
        {"missing program", folder.file("no_such_program"), folder.init_file(), "error code=2"},
        {"not executable", not_executable, folder.init_file(), "error code=13"},
        {"a folder", folder.root(), folder.init_file(), "error code=13"},
        {"ends before connecting", DM_SERVER_BINARY, folder.file("no_such.ini.json"),
         "exit code=1"},
    };
    for (const auto& c : cases) {
        dm_worker_pool_settings settings = settings_for(folder, 1);
        settings.program_url = c.program;
        settings.init_file_url = c.init_file;
        dm_worker_pool pool(settings);
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failed start leaves the proxy usable
            dm_request_outcome outcome;
            try {
                pool.forward("c", echo("x"), outcome);
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const util::dm_exception& e) {
                EXPECT_EQ(e.last_code(), util::DM_SYS_FAILED_STARTING_WORKER_PROCESS) << c.name;
                ASSERT_EQ(e.messages().size(), 1u) << c.name;
                // rfind with position 0 can match only at the very start, so this tests for a
                // prefix.
                EXPECT_EQ(e.messages()[0].rfind("try_count=0: ", 0), 0u) << e.what();
                EXPECT_NE(e.messages()[0].find(c.expected), std::string::npos) << e.what();
            }
            // The same failure no longer arrives as an exception here, but as a response that
            // carries the request's id.
            pool.execute("c", echo("x", "r-failed"), outcome);
            EXPECT_EQ(outcome.request_id, "r-failed");
            EXPECT_EQ(error_codes(outcome),
                      std::vector<std::string>{util::DM_SYS_FAILED_STARTING_WORKER_PROCESS})
                << c.name << " " << outcome.response;
        }
    }
}

TEST(DmWorkerPool, PathsWithBlanksAndShellCharacters) {
    // A shell would split this name at the blanks or act on its special characters, so the worker
    // comes up only if its paths arrive as whole, unaltered arguments.
    dm_worker_folder folder("a folder; with $(blanks) & 'quotes'");
    const std::string program = folder.file("dm server");
    // The link gives the server binary a name with a blank in it without copying it.
    std::filesystem::create_symlink(DM_SERVER_BINARY, program);
    dm_worker_pool_settings settings = settings_for(folder, 1);
    settings.program_url = "file:///" + program.substr(1);  // the URL form of the path
    settings.pipe_name = folder.file("pipe $x");
    dm_worker_pool pool(settings);
    dm_request_outcome outcome;
    pool.forward("c", echo("through blanks"), outcome);
    EXPECT_EQ(echoed(outcome), "through blanks");
}

TEST(DmWorkerPool, ConcurrentRequestsNeverShareAWorker) {
    dm_worker_folder folder;
    dm_worker_pool pool(settings_for(folder, 3));
    // Three requests that each hold their worker for three seconds, started together: a second
    // request on the same worker would fail after the 1000 ms lock time-out.
    std::vector<dm_request_outcome> outcomes(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 3; ++i) {
        // The index is captured by value, since the loop changes it while the threads run. Each
        // thread writes only its own element of a vector that already has its full size, so no
        // lock is needed.
        threads.emplace_back([&, i] {
            pool.execute("c" + std::to_string(i), echo("wait", "r" + std::to_string(i)),
                         outcomes[i]);
        });
    }
    for (auto& t : threads) t.join();
    std::set<pid_t> workers;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(echoed(outcomes[i]), "wait") << outcomes[i].response;
        EXPECT_EQ(outcomes[i].request_id, "r" + std::to_string(i));
        workers.insert(pool.proxy(i).worker_pid());
    }
    EXPECT_EQ(workers.size(), 3u);
    // The set would also count -1 as a distinct value, so three different entries alone do not
    // prove three running workers.
    EXPECT_EQ(workers.count(-1), 0u);

    // Many short requests from as many threads as workers: none is refused.
    threads.clear();
    // Atomic because all three threads may increment it.
    std::atomic<int> failures{0};
    for (std::size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 30; ++n) {
                // Thread and round make each message unique, so an answer handed to the wrong
                // thread counts as a failure.
                const std::string message = std::to_string(i) + "-" + std::to_string(n);
                dm_request_outcome outcome;
                pool.execute("c", echo(message), outcome);
                if (echoed(outcome) != message) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(DmWorkerPool, StopTellsWorkersToExitAndRemovesThePipes) {
    dm_worker_folder folder;
    dm_worker_pool pool(settings_for(folder, 2));
    dm_request_outcome first;
    dm_request_outcome second;
    // Two requests at once start both workers.
    std::thread other([&] { pool.execute("c", echo("wait", "r-a"), first); });
    // Runs while the other request holds its worker, so the pool has to start a second one; one
    // after the other, a single worker would have served both.
    pool.execute("c", echo("wait", "r-b"), second);
    other.join();
    // The pids are noted before the stop, so the processes can be watched independently of what
    // the proxies report later.
    const pid_t workers[] = {pool.proxy(0).worker_pid(), pool.proxy(1).worker_pid()};
    ASSERT_GT(workers[0], 0);
    ASSERT_GT(workers[1], 0);
    // The "pipe" is a Unix domain socket with an entry in the file system, so it has to be deleted
    // explicitly and the checks below can look for it.
    EXPECT_TRUE(std::filesystem::is_socket(folder.file("pipe_0")));

    pool.stop();
    for (pid_t worker : workers) EXPECT_TRUE(wait_until_ended(worker, std::chrono::seconds(1)));
    // A worker that was killed could not have written this line.
    EXPECT_EQ(folder.count_in_log("dm_worker_server::terminated"), 2u);  // ended on their own
    EXPECT_FALSE(std::filesystem::exists(folder.file("pipe_0")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("pipe_1")));

    dm_request_outcome late;
    // A stopped pool refuses the request and does not start its workers again.
    EXPECT_THROW(pool.forward("c", echo("late"), late), util::dm_exception);
}

TEST(DmWorkerPool, RequestLongerThanThePipeLimitIsRefusedBeforeSending) {
    dm_worker_folder folder;
    dm_worker_pool_settings settings = settings_for(folder, 1);
    // The limit applies to the whole request text, envelope included. A short echo stays below
    // 200, while 300 characters of message exceed it on their own.
    settings.max_request_size = 200;
    dm_worker_pool pool(settings);
    dm_request_outcome outcome;
    pool.forward("c", echo("short"), outcome);
    const pid_t worker = pool.proxy(0).worker_pid();
    try {
        pool.forward("c", echo(std::string(300, 'x')), outcome);
        ADD_FAILURE() << "not refused";
    } catch (const util::dm_exception& e) {
        EXPECT_EQ(e.last_code(), util::DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS);
        // Only the start of the message is compared, because the length after it depends on the
        // envelope.
        EXPECT_EQ(e.messages().back().rfind("req_exp.length()=", 0), 0u) << e.what();
    }
    pool.forward("c", echo("again"), outcome);
    EXPECT_EQ(echoed(outcome), "again");
    EXPECT_EQ(pool.proxy(0).worker_pid(), worker);  // the worker was not disturbed
}

TEST(DmWorkerPool, FailureAnswerKeepsTheEnvelope) {
    const util::dm_exception failure(util::DM_SYS_FAILED_LOCKING_THREAD);
    dm_request_outcome outcome;
    // The answer is built from the request text and the exception alone, so neither a pool nor a
    // worker is involved.
    answer_failed_request(
        "c", make_request("register_at_session", "r9", "s9", "{\"session_id\":\"p9\"}"), failure,
        outcome);
    EXPECT_EQ(outcome.request_type, "register_at_session");
    EXPECT_EQ(outcome.request_id, "r9");
    EXPECT_EQ(outcome.session_id, "s9");
    // This id comes from the request's parameters and is kept apart from the "s9" of the envelope.
    EXPECT_EQ(outcome.param_session_id, "p9");
    EXPECT_EQ(error_codes(outcome), std::vector<std::string>{util::DM_SYS_FAILED_LOCKING_THREAD});
    // The cut-off text has no readable id to answer to, so only the error is set. The outcome is
    // reused on purpose: the response of the call before must not remain in it.
    answer_failed_request("c", "{\"request_type\":", failure, outcome);
    EXPECT_EQ(outcome.response, "");
    EXPECT_NE(outcome.error, "");
}

}  // namespace
}  // namespace qel::dm::server
