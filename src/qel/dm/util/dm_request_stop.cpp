/*
 * Ends requests early: a watcher thread marks a stop once its deadline has passed, and the
 * request's own thread finds its stop through a thread-local pointer and raises from it. A
 * deadline object enters its stop in the watcher's time-ordered map when it is made and takes it
 * out when it is destroyed. The watcher calls request() with the map's lock held, so once remove()
 * has returned it no longer touches that stop, which may then be destroyed.
 */
#include "qel/dm/util/dm_request_stop.h"

#include <condition_variable>
#include <map>
#include <string>
#include <thread>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::util {

namespace {

thread_local const dm_request_stop* current_stop = nullptr;

using clock = std::chrono::steady_clock;

// The stops waiting for their deadlines, watched by one thread that sleeps until the earliest.
class deadline_watch {
  public:
    static deadline_watch& instance() {
        static deadline_watch* watch = new deadline_watch();  // outlives every request thread
        return *watch;
    }

    void add(dm_request_stop& stop, clock::time_point deadline) {
        {
            dm_mutex_scope guard(lock_);
            if (!started_) {
                std::thread([this] { run(); }).detach();
                started_ = true;
            }
            // A multimap, since two requests may have the same deadline; its key order puts the
            // earliest at begin().
            waiting_.emplace(deadline, &stop);
        }
        // The new deadline may be earlier than the one the watcher sleeps towards, so it must look
        // again.
        changed_.notify_one();
    }

    void remove(dm_request_stop& stop) {
        dm_mutex_scope guard(lock_);
        // The key is the time, so the entry is searched for by address. None is found when the
        // deadline has already fired, because run() erased it.
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->second == &stop) {
                waiting_.erase(it);
                return;
            }
        }
    }

  private:
    [[noreturn]] void run() {
        dm_mutex_scope guard(lock_);
        for (;;) {
            const clock::time_point now = clock::now();
            while (!waiting_.empty() && waiting_.begin()->first <= now) {
                waiting_.begin()->second->request(dm_request_stop::reason::time_budget);
                waiting_.erase(waiting_.begin());
            }
            if (waiting_.empty()) {
                // The wait lets go of lock_, so add() and remove() can get in; a wake-up without
                // cause just goes round the loop.
                changed_.wait(lock_);
            } else {
                // A copy: the entry may go while the lock is let go in the wait.
                const clock::time_point earliest = waiting_.begin()->first;
                changed_.wait_until(lock_, earliest);
            }
        }
    }

    dm_mutex lock_;
    std::condition_variable_any changed_;
    std::multimap<clock::time_point, dm_request_stop*> waiting_ GUARDED_BY(lock_);
    bool started_ GUARDED_BY(lock_) = false;
};

}  // namespace

void dm_request_stop::raise() const {
    if (why() == reason::time_budget) {
        throw dm_exception(DM_SYS_UNKNOWN_ERROR, "request stopped: request_time_budget_ms=" +
                                                     std::to_string(budget_ms()));
    }
    throw dm_exception(DM_SYS_UNKNOWN_ERROR, "request stopped: client disconnected");
}

const dm_request_stop* current_request_stop() noexcept {
    return current_stop;
}

dm_request_stop_scope::dm_request_stop_scope(const dm_request_stop* stop) noexcept
    : previous_(current_stop) {
    current_stop = stop;
}

dm_request_stop_scope::~dm_request_stop_scope() {
    current_stop = previous_;
}

dm_request_deadline::dm_request_deadline(dm_request_stop& stop, clock::time_point deadline)
    : stop_(stop) {
    deadline_watch::instance().add(stop, deadline);
}

dm_request_deadline::~dm_request_deadline() {
    deadline_watch::instance().remove(stop_);
}

}  // namespace qel::dm::util
