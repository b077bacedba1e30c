/*
 * Starts child programs through posix_spawn and tracks each by one pid, where -1 stands for no
 * child. A successful start stores the pid; waiting and killing reap the child and reset the pid,
 * so a number the system may hand out again is not signalled later. Start, move assignment and the
 * destructor first kill a child that is still owned. The remaining functions end the current
 * process and read memory figures from /proc.
 */
#include "qel/dm/platform/dm_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

extern char** environ;

namespace qel::dm::platform {

namespace {

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137. A child that itself exits with 137 cannot be told apart from that.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

dm_process::dm_process(dm_process&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

dm_process& dm_process::operator=(dm_process&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

dm_process::~dm_process() {
    kill();
}

bool dm_process::start(const std::string& program, const std::vector<std::string>& args,
                       const options& opts, int& error) {
    // An earlier child ends here even when the new start then fails.
    kill();
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `all`, which must stay unchanged until the spawn
    // call has returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!opts.stdin_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, opts.stdin_path.c_str(), O_RDONLY,
                                         0);
    if (opts.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, opts.stdout_fd, STDOUT_FILENO);
    } else if (!opts.stdout_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, opts.stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (opts.stderr_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, opts.stderr_fd, STDERR_FILENO);
    } else if (!opts.stderr_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, opts.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Added last because file actions run in order: relative redirection paths still resolve
    // against this process's folder, while a relative program path with a slash resolves against
    // the new one.
    if (!opts.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, opts.working_directory.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself, but an ignored signal stays ignored in the new
    // program, so these three are set back explicitly.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number instead of setting errno.
    if (rc != 0) {
        error = rc;
        return false;
    }
    pid_ = pid;
    return true;
}

std::optional<int> dm_process::wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            pid_ = -1;
            return decode_status(status);
        }
        // Nothing is left to wait for, for example when the child was reaped elsewhere (ECHILD);
        // the pid is dropped and -1 stands for an unknown exit code.
        if (rc < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // Tested after the waitpid, so a zero time-out still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool dm_process::send_signal(int signal_number) {
    return pid_ > 0 && ::kill(pid_, signal_number) == 0;
}

void dm_process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped; without this it would remain a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void exit_process(int code) {
    boost::log::core::get()->flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

namespace {

// The value of a "<key> <n> kB" line of /proc/<pid>/status, or -1.
std::int64_t status_kib(pid_t pid, const std::string& wanted) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == wanted) {
            std::int64_t kib = -1;
            in >> kib;
            return kib;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

}  // namespace

pid_t current_process_id() {
    return ::getpid();
}

std::int64_t resident_memory_kib(pid_t pid) {
    return status_kib(pid, "VmRSS:");
}

std::int64_t resident_peak_kib(pid_t pid) {
    return status_kib(pid, "VmHWM:");
}

}  // namespace qel::dm::platform
