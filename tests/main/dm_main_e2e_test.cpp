// Runs the built dm_server as a new user would and checks its output and exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "util/dm_test_temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to the child so that the server runs
// with the environment of the test.
extern char** environ;

namespace qel::dm::main {
namespace {

// Codes from -1000 down come from the helper itself: not started, timed out, not ended by a normal
// exit. They cannot collide with a real exit code, which lies between 0 and 255.
struct run_result {
    int exit_code;  // as the shell shows it (-1 becomes 255)
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the server, waits for at most about 60 seconds and returns its exit code and output. The
// arguments are taken by value because the argv pointers refer to the characters of these very
// strings.
run_result run_server(const test::dm_test_temp_dir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), DM_SERVER_BINARY);
    std::vector<char*> argv;
    // From here on args must not change, as a reallocation would leave these pointers dangling.
    // That is why the binary is inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir.file("stdout.txt");
    const std::string err_path = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input the server can never wait for a terminal. The two outputs
    // go to files rather than pipes, so a long output cannot fill a pipe and block the child while
    // this process only polls.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // Returns the error number directly instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1000, "", "spawn failed"};
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG the call returns 0 for as long as the child runs, so the deadline can be tested
    // between polls.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // The second waitpid blocks until the killed child is reaped, so no zombie stays behind.
        // What the server had printed by then is still returned.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {-1001, slurp(out_path), "timed out"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // WEXITSTATUS means something only after a normal exit, and it keeps the low 8 bits, which
    // turns -1 into 255.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1002;
    return {code, slurp(out_path), slurp(err_path)};
}

const std::string banner = "qel data manager (version 20170419.1_64bit)\n";
const std::string help_text =
    "option:\n"
    "  -h [ --help ]               show help\n"
    "  -i [ --init_file ] arg      initialization json file url [required]\n"
    "  -p [ --pipe_file_name ] arg pipe file path name [required for worker]\n"
    "\n";

// Keeps the line end. The search starts before the final character so that a closing newline is
// not taken for the break: in "a\nb\n" it starts at index 2, finds the newline at 1 and returns
// "b\n".
std::string last_line(const std::string& text) {
    if (text.empty()) return text;
    const size_t start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// The error line "fail to run server: <text>" as the console log writes it on standard error
// before the initialization file has configured logging: a time and thread prefix, the level.
bool is_run_failure_log(const std::string& line, const std::string& text) {
    // "[<time>] [0x<thread>] [error]" then blanks, then the message and the line end.
    const std::string level = "] [error]";
    // Time, thread number and the width of the padding vary from run to run, so only the fixed
    // marks are looked for.
    const size_t level_at = line.find(level);
    if (line.empty() || line[0] != '[' || level_at == std::string::npos ||
        line.find("] [0x") == std::string::npos) {
        return false;
    }
    // The rest is compared up to the end of the string, so any output after the message makes the
    // match fail.
    const size_t message_at = line.find_first_not_of(' ', level_at + level.size());
    return message_at != std::string::npos &&
           line.substr(message_at) == "fail to run server: " + text + "\n";
}

TEST(DmServerProcess, CommandLineCases) {
    test::dm_test_temp_dir dir;
    struct process_case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    // Help goes to standard output and still exits with 255, and -h wins even when an
    // initialization file is given. Wrong options print the banner alone and put a bare JSON error
    // on standard error, without a log prefix.
    const process_case cases[] = {
        {{}, 255, banner + help_text, ""},
        {{"-h"}, 255, banner + help_text, ""},
        {{"-h", "-i", "file:///nowhere.json"}, 255, banner + help_text, ""},
        {{"-i"},
         255,
         banner,
         "[[\"DM_SYS_UNKNOWN_ERROR\",\"the required argument for option '--init_file' is "
         "missing\"]]\n"},
        {{"-p", "dm_pipe"}, 255, banner, "[[\"DM_SYS_UNKNOWN_ERROR\",\"no init_file\"]]\n"},
        {{"--unknown"},
         255,
         banner,
         "[[\"DM_SYS_UNKNOWN_ERROR\",\"unrecognised option '--unknown'\"]]\n"},
    };
    for (const auto& c : cases) {
        // All cases can share one folder because the output files are truncated at each start.
        const run_result r = run_server(dir, c.args);
        const std::string name = c.args.empty() ? "(no arguments)" : c.args.front();
        EXPECT_EQ(r.exit_code, c.exit_code) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
    }
}

TEST(DmServerProcess, InitializationFileFailures) {
    test::dm_test_temp_dir dir;
    const std::string bad_mode =
        dir.write("bad_mode.json", R"({"server_mode":"Standalone","server_id":"s"})");
    const std::string not_json = dir.write("not_json.json", "{\"server_mode\":");
    const std::string missing = dir.file("missing.json");
    struct failure_case {
        std::string url;
        std::string logged;
    };
    // These command lines are valid, so the failure comes from starting the server: the exit code
    // is 1 instead of 255 and the error arrives as a log line. The first case passes a plain path,
    // the others a file URL.
    const failure_case cases[] = {
        {bad_mode,
         R"([["DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING","unknown server_mode: mode=Standalone"]])"},
        {"file://" + not_json, R"([["DM_JSON_EXPRESSION_IS_INVALID"]])"},
        {"file://" + missing, "[[\"DM_SYS_FAILED_READING_FILE\",\"url=file://" + missing + "\"]]"},
    };
    for (const auto& c : cases) {
        const run_result r = run_server(dir, {"-i", c.url});
        EXPECT_EQ(r.exit_code, 1) << c.url;
        // Nothing but the banner is expected, so all three failures must come before the server
        // prints its run mode and file URL.
        EXPECT_EQ(r.out, banner) << c.url;
        EXPECT_TRUE(is_run_failure_log(r.err, c.logged)) << r.err;
    }
}

// A file with a byte-order mark is read as if the mark were absent; the URL and the plain path
// forms are both accepted and printed unchanged. The file lacks "repository", so the start ends
// there with exit code 1.
TEST(DmServerProcess, InitializationFileWithByteOrderMark) {
    test::dm_test_temp_dir dir;
    const std::string path = dir.write(
        "bom.json", "\xEF\xBB\xBF{\"server_mode\":\"standalone\",\"server_id\":\"s1\",\"port\":1}");
    for (const std::string& url : {"file://" + path, path}) {
        const run_result r = run_server(dir, {"-i", url});
        EXPECT_EQ(r.exit_code, 1) << url;
        // The line with the server mode can appear only if the JSON was parsed despite the mark in
        // front of it.
        const std::string start_lines =
            banner + "run_mode=1\ninit_file_url=" + url + "\nserver_mode=standalone\n";
        // Compared exactly, so the URL must come out in the form it was given. On standard error
        // only the end of the last line is fixed, since log lines of the start precede it and its
        // own prefix varies.
        EXPECT_EQ(r.out, start_lines);
        // The server has logged its start by then; the failure is the last line.
        EXPECT_TRUE(last_line(r.err).ends_with(
            "fail to run server: "
            R"([["DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING","no repository in initfile"]])"
            "\n"))
            << r.err;
    }
}

}  // namespace
}  // namespace qel::dm::main
