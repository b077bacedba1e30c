/*
 * Prepares a folder for worker processes to run from and watches those processes from outside,
 * through their log and the kernel's process records. The constructor lays out the directories and
 * writes an initialization file pointing at them, so a worker can be started as soon as it
 * returns. The log queries build on each other and read the file afresh each time, so they hold no
 * state between calls. Waiting is done by polling against a steady-clock deadline.
 */
#include "dm_worker_test_support.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qel/dm/server/dm_log_setup.h"

namespace qel::dm::test {

namespace {

// A file that cannot be opened gives an empty string, which callers rely on: a log not yet created
// counts as no matches, and a missing stat file means the process is gone.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An error also counts as no descriptors, since the directory disappears with the process.
bool no_open_descriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return error || fds == std::filesystem::directory_iterator();
}

}  // namespace

dm_worker_folder::dm_worker_folder(const std::string& sub_folder) {
    root_ = sub_folder.empty() ? dir_.path().string() : dir_.file(sub_folder);
    std::filesystem::create_directories(root_ + "/repository");
    std::filesystem::create_directories(root_ + "/tables");
    log_url_ = root_ + "/worker";
    const std::string ini =
        "{\"server_mode\":\"worker\",\"server_id\":\"dm_worker_test\","
        "\"repository\":{\"persisitent_data_url\":\"" +
        root_ + "/repository\",\"table_data_url\":\"" + root_ +
        "/tables\"},\"log\":{\"level\":\"trace\",\"file_url\":\"" + log_url_ + "\"}}";
    init_file_ = root_ + "/worker.ini.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a worker can read it.
    std::ofstream(init_file_, std::ios::binary) << ini;
}

std::string dm_worker_folder::log_text() const {
    return slurp(server::log_file_path_for_today(log_url_));
}

std::size_t dm_worker_folder::count_in_log(const std::string& needle) const {
    const std::string text = log_text();
    std::size_t count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
    // search would never advance.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// `count` is a total over the whole log, not just lines added since the call. Even a zero timeout
// gets one look.
bool dm_worker_folder::wait_for_log(const std::string& needle, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count_in_log(needle) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A child of this process: ended once the whole thread group has (a zombie leader's
        // other threads may still hold its descriptors), seen without reaping it.
        siginfo_t info{};
        // While the child runs, WNOHANG makes this succeed with si_pid still 0. WNOWAIT leaves the
        // exit status for the test's own waitpid. A process that is not a child fails here and is
        // looked up in /proc instead.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
            continue;
        }
        // The state is the first field after the parenthesised command name.
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        // The last parenthesis is sought because the name may contain one: in "42 (a) b) Z 1" it
        // is at index 8, so the state is at 10.
        const std::size_t close = stat.rfind(')');
        if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return true;
        const char state = stat[close + 2];
        // A zombie leader may still have threads on their way out that hold its descriptors.
        if ((state == 'Z' || state == 'X') && no_open_descriptors(pid)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace qel::dm::test
