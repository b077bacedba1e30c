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

size_t get_thread_num() {
    return g_thread_num.load(std::memory_order_relaxed);
}

}  // namespace qel::dm::processor

#include "qel/dm/table/dm_ref_table.h"

namespace qel::dm::processor {

dm_table_opener open_table_by_id(const std::string& table_id) {
    return [table_id]() -> std::unique_ptr<table::dm_table> {
        return std::make_unique<table::dm_ref_table>(table_id);
    };
}

}  // namespace qel::dm::processor
