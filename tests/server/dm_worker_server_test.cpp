// A worker process (dm_server in worker mode) driven by this test as its master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qel/dm/platform/dm_process.h"
#include "qel/dm/util/dm_pipe.h"
#include "support/dm_test_server.h"
#include "support/dm_worker_test_support.h"

namespace qel::dm::server {
namespace {

using test::dm_worker_folder;

// One worker with its folder, pipe and process. Members are destroyed in reverse order, so the
// folder, whose paths the other two use, goes last.
struct worker_run {
    dm_worker_folder folder;
    util::dm_pipe pipe;
    platform::dm_process process;

    // Listens at the pipe, starts the worker and takes its connection.
    void start() {
        // Listening comes before the spawn because the worker connects to the name it gets with
        // "-p"; with nobody listening there it ends with exit code 1, as a later test shows.
        pipe.dm_start(folder.file("pipe_0"));
        spawn(folder.file("pipe_0"));
        ASSERT_TRUE(pipe.accept_from(process.pid(), std::chrono::seconds(60)));
    }
    void spawn(const std::string& pipe_name) {
        platform::dm_process::options options;
        options.stdout_path = folder.file("stdout.txt");
        options.stderr_path = folder.file("stderr.txt");
        int error = 0;
        ASSERT_TRUE(process.start(DM_SERVER_BINARY, {"-i", folder.init_file(), "-p", pipe_name},
                                  options, error))
            << error;
    }
    // A request travels as two strings, the client id first. A failed ASSERT leaves only this
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void send(const std::string& client_id, const std::string& message) {
        ASSERT_TRUE(pipe.write_string(client_id));
        ASSERT_TRUE(pipe.write_string(message));
    }
    // An empty result equals no int, so comparing it with an expected code fails as well.
    std::optional<int> exit_code() { return process.wait_for(std::chrono::seconds(60)); }
};

TEST(DmWorkerServer, AnswersWithTheSevenOutputsInOrder) {
    worker_run worker;
    ASSERT_NO_FATAL_FAILURE(worker.start());
    ASSERT_NO_FATAL_FAILURE(worker.send(
        "client-7",
        test::make_request("register_at_session", "r1", "s1", "{\"session_id\":\"p1\"}")));
    std::string outputs[7];
    for (auto& output : outputs) ASSERT_TRUE(worker.pipe.read_string(output));
    // The first three outputs repeat the request's session, type and id. The fourth, "p1", comes
    // from the session_id in the parameter, not from the request's own session "s1".
    EXPECT_EQ(outputs[0], "s1");
    EXPECT_EQ(outputs[1], "register_at_session");
    EXPECT_EQ(outputs[2], "r1");
    EXPECT_EQ(outputs[3], "p1");
    EXPECT_EQ(outputs[4], "{}\n");
    EXPECT_EQ(outputs[5], "");
    EXPECT_EQ(outputs[6], "");
    EXPECT_TRUE(worker.folder.wait_for_log("dm_worker_server::started"));
    EXPECT_TRUE(worker.folder.wait_for_log("server_id: dm_worker_test"));
}

TEST(DmWorkerServer, HowAWorkerEnds) {
    struct end_case {
        const char* name;
        const char* message;  // null: the master closes the pipe
        int exit_code;
        bool terminated;  // "dm_worker_server::terminated" logged
    };
    // A closed pipe counts as an orderly end, just like "exit"; only "abort" gives another code
    // and leaves out the log line.
    const end_case cases[] = {
        {"exit", "exit", 0, true},
        {"abort", "abort", 255, false},
        {"master gone", nullptr, 0, true},
    };
    for (const auto& c : cases) {
        worker_run worker;
        ASSERT_NO_FATAL_FAILURE(worker.start());
        if (c.message != nullptr) {
            ASSERT_NO_FATAL_FAILURE(worker.send("", c.message));
        } else {
            worker.pipe.close();
        }
        EXPECT_EQ(worker.exit_code(), c.exit_code) << c.name;
        // Counted only after the wait for the exit code, so that a line logged during shutdown is
        // not missed.
        EXPECT_EQ(worker.folder.count_in_log("dm_worker_server::terminated"),
                  c.terminated ? 1u : 0u)
            << c.name;
    }
}

TEST(DmWorkerServer, BrokenPipeOrNoPipeEndsWithExitCodeOne) {
    {
        worker_run worker;  // no master listens at the name
        ASSERT_NO_FATAL_FAILURE(worker.spawn(worker.folder.file("nobody")));
        EXPECT_EQ(worker.exit_code(), 1);
        EXPECT_TRUE(worker.folder.wait_for_log("fail to run server: "));
    }
    {
        worker_run worker;  // a string longer than "request_max_size"
        ASSERT_NO_FATAL_FAILURE(worker.start());
        // A string starts with its length in 8 bytes. These make 0x7f7f7f7f7f7f7f7f, and no
        // content follows, so the worker has to refuse on the length alone.
        ASSERT_TRUE(worker.pipe.write(std::string(8, '\x7f').data(), 8));
        EXPECT_EQ(worker.exit_code(), 1);
        EXPECT_TRUE(worker.folder.wait_for_log("pipe string too long: "));
    }
    {
        worker_run worker;  // the stream ends inside a string
        ASSERT_NO_FATAL_FAILURE(worker.start());
        ASSERT_TRUE(worker.pipe.write_string("client"));
        // The length bytes, lowest first, announce 16 bytes, but only "abc" follows before the
        // close. The size 8 + 3 = 11 is passed explicitly because the zero bytes would end a C
        // string.
        ASSERT_TRUE(worker.pipe.write("\x10\0\0\0\0\0\0\0abc", 11));
        worker.pipe.close();
        EXPECT_EQ(worker.exit_code(), 1);
        EXPECT_TRUE(worker.folder.wait_for_log("ERROR_BROKEN_PIPE"));
    }
}

TEST(DmWorkerServer, RefusesAPipeThatIsNotItsParents) {
    // Started through a shell that leaves it behind, the worker's parent is not this process,
    // which listens at the pipe: as if its master had died before the worker could watch it.
    worker_run worker;
    worker.pipe.dm_start(worker.folder.file("pipe_0"));
    // The trailing "&" lets the shell exit without waiting for the worker, and the single quotes
    // keep paths with blanks in one piece.
    const std::string command = std::string("'") + DM_SERVER_BINARY + "' -i '" +
                                worker.folder.init_file() + "' -p '" +
                                worker.folder.file("pipe_0") + "' >/dev/null 2>&1 &";
    int error = 0;
    ASSERT_TRUE(worker.process.start("/bin/sh", {"-c", command}, {}, error));
    EXPECT_EQ(worker.exit_code(), 0);  // the shell
    // The process object holds the shell, so the worker's refusal is visible only in its log.
    EXPECT_TRUE(worker.folder.wait_for_log("pipe is not the parent's: master process_id=" +
                                           std::to_string(::getpid())));
}

}  // namespace
}  // namespace qel::dm::server
