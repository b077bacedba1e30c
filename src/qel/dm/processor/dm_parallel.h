// The parallel degree of the engines (filter, sort, selection, aggregation): one process-wide
// count of threads, 1 at start, changed only by set_parallel_max_num at server start.
//
// dm_table_opener: how a parallel engine gets its table objects. Table objects are never shared
// between threads, so an engine opens one per thread (and one on the calling thread). An opener
// returns a new, independent table object over the same data on each call; engines bound to a
// proxy id use open_table_by_id with the proxy's table id, tests and benchmarks may pass any
// other opener. The engines call an opener from several threads at once.
//
// Thread safety: any thread may read the degree; set it before requests run.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::table {
class dm_table;
}

namespace qel::dm::processor {

// n threads, or the OpenMP run time's maximum thread count when n is 0. Logs
// "set_parallel_max_num(<n>)=<result>" at info level.
void set_parallel_max_num(size_t n);
// The current degree (thread_num).
size_t get_thread_num();

using dm_table_opener = std::function<std::unique_ptr<table::dm_table>()>;

// Opens the registered table table_id (a dm_ref_table) on each call; the table's url is looked up
// once, when the opener is made (an unknown id fails then). The tables watch the stop of the
// request that made the opener (see dm_ref_table).
dm_table_opener open_table_by_id(const std::string& table_id);
// The same for the table of a proxy (its own or its nearest ancestor's).
dm_table_opener open_proxy_table(const std::string& proxy_id);

// The failure of a parallel engine call: of all failures recorded by its threads, the one at the
// lowest position (row or row-list position) is kept, so that the failure reported does not depend
// on the number of threads or their timing.
class dm_failure_holder {
  public:
    void record(size_t position, std::exception_ptr e) {
        util::dm_mutex_scope hold(m_lock);
        if (!m_failure || position < m_position.load(std::memory_order_relaxed)) {
            m_failure = std::move(e);
            m_position.store(position, std::memory_order_relaxed);
        }
    }
    // True when a failure at a position below `position` is recorded (positions from there on
    // need no work).
    bool before(size_t position) const {
        return m_position.load(std::memory_order_relaxed) < position;
    }
    bool failed() const { return before(std::numeric_limits<size_t>::max()); }
    std::exception_ptr get() {
        util::dm_mutex_scope hold(m_lock);
        return m_failure;
    }

  private:
    util::dm_mutex m_lock;
    std::exception_ptr m_failure GUARDED_BY(m_lock);
    std::atomic<size_t> m_position{std::numeric_limits<size_t>::max()};
};

}  // namespace qel::dm::processor
