#include "qel/dm/processor/dm_parallel.h"

#include <omp.h>

#include <atomic>

#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor {

namespace {
std::atomic<size_t> g_thread_num{1};
}

void set_parallel_max_num(size_t n) {
    const size_t value = n != 0 ? n : static_cast<size_t>(omp_get_max_threads());
    g_thread_num.store(value, std::memory_order_relaxed);
    DM_LOG(info) << "set_parallel_max_num(" << n << ")=" << value;
}

size_t get_thread_num() { return g_thread_num.load(std::memory_order_relaxed); }

}  // namespace qel::dm::processor
