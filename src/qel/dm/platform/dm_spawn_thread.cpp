/*
 * Hands each start request, as a packaged task, to a queue that one detached thread drains in
 * order, and blocks the caller on the task's future until it has run. The mutex guards only the
 * queue and is released while a job runs, so other callers can queue work during a slow start.
 */
#include "qel/dm/platform/dm_spawn_thread.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace qel::dm::platform {

namespace {

// Never destroyed: the thread runs until the process ends, so its state must outlive every
// static destructor that might still start a child.
struct spawn_state {
    std::mutex mutex;
    std::condition_variable work_available;
    std::deque<std::packaged_task<void()>> jobs;
};

spawn_state& state() {
    static spawn_state* const s = [] {
        auto* created = new spawn_state;
        std::thread([created] {
            for (;;) {
                std::packaged_task<void()> job;
                {
                    std::unique_lock<std::mutex> guard(created->mutex);
                    created->work_available.wait(guard, [&] { return !created->jobs.empty(); });
                    job = std::move(created->jobs.front());
                    created->jobs.pop_front();
                }
                job();
            }
        }).detach();
        return created;
    }();
    return *s;
}

}  // namespace

bool start_on_spawn_thread(dm_process& process, const std::string& program,
                           const std::vector<std::string>& args, const dm_process::options& opts,
                           int& error) {
    bool started = false;
    dm_process child;
    // The job writes to locals of this frame by reference, which holds only because done.get()
    // below waits for it to finish. That call also rethrows here anything start threw, and makes
    // the job's writes to started, child and error visible to this thread.
    std::packaged_task<void()> job([&] { started = child.start(program, args, opts, error); });
    std::future<void> done = job.get_future();
    spawn_state& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.jobs.push_back(std::move(job));
    }
    s.work_available.notify_one();
    done.get();
    // On failure process keeps what it held before.
    if (started) process = std::move(child);
    return started;
}

void kill_process_now(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace qel::dm::platform
