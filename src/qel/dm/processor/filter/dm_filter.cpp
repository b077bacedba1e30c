#include "qel/dm/processor/filter/dm_filter.h"

#include <omp.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::filter {

dm_filter::dm_filter(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_filter::dm_filter(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_filter::~dm_filter() = default;

dm_table_opener dm_filter::opener() {
    if (m_opener) return m_opener;
    std::string table_id;
    persistent::dm_persistent_data_manager::load_table_id_of_proxy(m_proxy_id, table_id);
    return open_table_by_id(table_id);
}

void dm_filter::filter(const dm_filter_condition_list& conditions, std::vector<size_t>& rows) {
    std::vector<dm_filter_condition*> list;
    list.reserve(conditions.size());
    for (const auto& c : conditions) list.push_back(c.get());
    filter(list, rows);
}

void dm_filter::filter(const std::vector<dm_filter_condition*>& conditions,
                       std::vector<size_t>& rows) {
    rows.clear();
    const dm_table_opener open = opener();
    if (conditions.empty()) {
        const size_t n = open()->get_row_num();
        rows.resize(n);
        for (size_t i = 0; i < n; ++i) rows[i] = i;
        return;
    }
    const size_t thread_num = get_thread_num();
    DM_LOG(trace) << ">>>dm_filter::filter(thread_num=" << thread_num << "):";
    std::vector<std::vector<size_t>> parts(thread_num);
    std::mutex failure_lock;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        try {
            std::unique_ptr<table::dm_table> table = open();
            const size_t n = table->get_row_num();
            const size_t first = n * k / threads, last = n * (k + 1) / threads;
            for (size_t r = first; r < last; ++r) {
                if (failed.load(std::memory_order_relaxed)) continue;
                try {
                    bool keep = true;
                    for (dm_filter_condition* c : conditions) {
                        if (!c->matches(*table, r)) {
                            keep = false;
                            break;
                        }
                    }
                    if (keep) parts[k].push_back(r);
                } catch (...) {
                    std::lock_guard<std::mutex> hold(failure_lock);
                    if (!failure) failure = std::current_exception();
                    failed = true;
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    }
    for (auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qel::dm::processor::filter
