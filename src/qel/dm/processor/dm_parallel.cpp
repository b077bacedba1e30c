#include "qel/dm/processor/dm_parallel.h"

#include <omp.h>

#include <atomic>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_open_datasource.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor {

namespace {
std::atomic<size_t> g_thread_num{1};
}

void set_parallel_max_num(size_t n) {
    const size_t value = n != 0 ? n : static_cast<size_t>(omp_get_max_threads());
    // Relaxed order is enough because the count stands alone: no other data is published with it.
    g_thread_num.store(value, std::memory_order_relaxed);
    DM_LOG(info) << "set_parallel_max_num(" << n << ")=" << value;
}

size_t get_thread_num() {
    return g_thread_num.load(std::memory_order_relaxed);
}

dm_table_opener open_table_by_id(const std::string& table_id) {
    // The store is asked once; each call then opens the file on its own.
    const std::string url = dm_ref_table::url_of(table_id);
    // Tables opened on an engine's threads watch the stop of the request that made the opener.
    const util::dm_request_stop* stop = util::current_request_stop();
    return [url, stop]() -> std::unique_ptr<table::dm_table> {
        auto table = std::make_unique<dm_ref_table>(open_datasource(url));
        table->watch_stop(stop);
        return table;
    };
}

dm_table_opener open_proxy_table(const std::string& proxy_id) {
    std::string table_id;
    persistent::dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    return open_table_by_id(table_id);
}

}  // namespace qel::dm::processor
