/*
 * Feeds the rows of a list to accumulators in batches, in parallel for aggregate and sequentially
 * for classify_rows. aggregate settles the row list and the way to open a table, then gives each
 * thread one contiguous block, a table and its own clones. The clones are merged into the caller's
 * accumulators in block order. Exceptions are held with a list position until the threads are
 * done, then one is rethrown.
 */
#include "qel/dm/processor/dm_aggregator.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor {

namespace {

// Also sets how often a thread looks for failures, which it does between batches.
constexpr size_t batch_rows = 256;

}  // namespace

void load_row_list(const std::string& proxy_id, dm_row_list& out,
                   persistent::dm_row_list_basis* used) {
    persistent::dm_row_list_basis basis;
    persistent::dm_persistent_data_manager::load_row_list_basis(proxy_id, basis);
    out.rows.clear();
    out.shared.reset();
    out.bitmap.reset();
    // An empty basis means the whole table, so just the row count is kept and no list is built.
    if (basis.empty()) {
        out.all = true;
        out.all_count = open_proxy_table(proxy_id)()->get_row_num();
        if (used != nullptr) used->clear();
        return;
    }
    out.all = false;
    out.all_count = 0;
    get_shared_proxy_list(proxy_id, out.shared, out.bitmap, used);
}

dm_aggregator::dm_aggregator(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

// The list is kept by pointer and must outlive the calls to aggregate; with null, aggregate loads
// the list itself.
dm_aggregator::dm_aggregator(const std::string& proxy_id, const dm_row_list* rows)
    : m_proxy_id(proxy_id), m_loaded(rows) {}

dm_aggregator::dm_aggregator(dm_table_opener opener, std::vector<size_t> rows)
    : m_opener(std::move(opener)), m_rows(std::move(rows)) {}

dm_aggregator::~dm_aggregator() = default;

void dm_aggregator::aggregate(const std::vector<dm_aggregate_accumulator*>& accumulators) {
    size_t thread_num = std::max<size_t>(1, get_thread_num());
    DM_LOG(trace) << ">>>dm_aggregator::aggregate(thread_num=" << thread_num << ")";
    dm_row_list proxy_rows;
    dm_table_opener open = m_opener;
    if (!m_proxy_id.empty()) {
        if (m_loaded == nullptr) load_row_list(m_proxy_id, proxy_rows);
        open = open_proxy_table(m_proxy_id);
    } else {
        // Swapped rather than copied; the rows go back to m_rows at the early return and after the
        // parallel region, so aggregate can be called again.
        proxy_rows.rows.swap(m_rows);
    }
    const dm_row_list& rows = m_loaded != nullptr ? *m_loaded : proxy_rows;
    const size_t n = rows.size();
    if (n == 0 || accumulators.empty()) {
        if (m_proxy_id.empty()) proxy_rows.rows.swap(m_rows);
        DM_LOG(trace) << "<<<dm_aggregator::aggregate():";
        return;
    }
    // Limits the threads so that each gets enough rows: 1000 rows with a minimum of 300 allow 3.
    // The inner max avoids a division by zero, the outer one keeps a thread for short lists.
    thread_num =
        std::min(thread_num, std::max<size_t>(1, n / std::max<size_t>(1, m_min_rows_per_thread)));

    using copy_list = std::vector<std::unique_ptr<dm_aggregate_accumulator>>;
    // Must come before cloning, since clones may take over what it sets up, as
    // dm_value_collector's do with their shared buffer.
    for (dm_aggregate_accumulator* a : accumulators) a->begin_list(n);
    // Every thread's copies are made here, before any thread merges into the originals that
    // they are copied from.
    std::vector<copy_list> copies(thread_num);
    for (copy_list& mine : copies) {
        for (const dm_aggregate_accumulator* a : accumulators) mine.push_back(a->clone());
    }
    dm_failure_holder failure;
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        // The team can be smaller than requested, so blocks are computed from its real size. The
        // first n % threads blocks get one row more: 10 rows over 3 threads give [0, 4), [4, 7)
        // and [7, 10).
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        const size_t first = n / threads * k + std::min(k, n % threads);
        const size_t last = first + n / threads + (k < n % threads ? 1 : 0);
        size_t at = first;  // the batch being taken, where a failure is recorded
        // An exception may not leave an OpenMP parallel region, so opening the table and feeding
        // the rows both happen inside this try.
        try {
            copy_list& mine = copies[k];
            for (auto& copy : mine) copy->begin_block(first, last - first);
            std::unique_ptr<table::dm_table> table = open();
            size_t buf[batch_rows];
            for (size_t b = first; b < last && !failure.before(b); b += batch_rows) {
                at = b;
                const size_t m = std::min(batch_rows, last - b);
                const size_t* batch = rows.batch(b, m, buf);
                for (auto& copy : mine) copy->accumulate_rows(*table, batch, m);
            }
        } catch (...) {
            failure.record(at, std::current_exception());
        }
        // Each thread's copies are merged in block order, one thread at a time.
#pragma omp for ordered schedule(static, 1)
        for (size_t t = 0; t < threads; ++t) {
#pragma omp ordered
            {
#pragma omp critical(dm_aggregator_merge)
                {
                    try {
                        // Blocks merged before a failure stay in the originals, so after an
                        // exception their contents are partial.
                        if (!failure.failed()) {
                            for (size_t i = 0; i < accumulators.size(); ++i) {
                                accumulators[i]->merge(*copies[t][i]);
                            }
                        }
                    } catch (...) {
                        failure.record(n, std::current_exception());  // after every row
                    }
                    // Frees the clones as soon as their turn is over, whether or not they were
                    // merged.
                    copies[t].clear();
                }
            }
        }
    }
    // Done before the rethrow, so the rows are also back in place after a failure.
    if (m_proxy_id.empty()) proxy_rows.rows.swap(m_rows);
    if (std::exception_ptr e = failure.get()) std::rethrow_exception(e);
    DM_LOG(trace) << "<<<dm_aggregator::aggregate():";
}

void classify_rows(table::dm_table& table, const std::vector<size_t>& rows,
                   const std::vector<dm_classify_accumulator*>& accumulators) {
    // Every accumulator takes a batch before the next one starts, and an exception goes straight
    // to the caller.
    for (size_t b = 0; b < rows.size(); b += batch_rows) {
        const size_t m = std::min(batch_rows, rows.size() - b);
        for (dm_classify_accumulator* a : accumulators)
            a->accumulate_rows(table, rows.data() + b, m);
    }
}

void classify_rows(const std::string& proxy_id,
                   const std::vector<dm_classify_accumulator*>& accumulators) {
    const dm_shared_rows rows = get_shared_proxy_rows(proxy_id);
    std::unique_ptr<table::dm_table> table = open_proxy_table(proxy_id)();
    classify_rows(*table, *rows, accumulators);
}

}  // namespace qel::dm::processor
