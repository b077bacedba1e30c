// dm_aggregator: feeds a list of aggregate accumulators with the whole row list of a proxy, in
// parallel.
//
// aggregate(list): the row list (get_all_proxy_rows) is cut into contiguous blocks, one per
// thread (get_thread_num(), fewer for short lists: see set_min_rows_per_thread); each accumulator
// is told the list's length (begin_list), each thread clones every accumulator of the list, tells
// its clones their block (begin_block), opens its own table object and feeds its clones the rows of
// its block in list order, in batches (accumulate_rows). The clones are then merged into the list's
// accumulators inside one process-wide critical section, in the order of the threads' blocks, so
// that the result is that of one pass over the list in order (sums up to the rounding of the
// partial sums, hit rows in list order). A failure is recorded (the first one wins), the other
// threads stop at their next batch, nothing more is merged, and it is rethrown after the region;
// the accumulators then hold an incomplete result that the caller discards. An empty row list
// leaves the accumulators as they are.
//
// classify_rows(proxy, list): the sequential driver of classify accumulators: computes the row
// list, opens the proxy's table on the calling thread and feeds every classifier, in list order,
// with the rows in row-list order.
//
// Accumulators are not owned. Thread safety: one engine object per call site.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_aggregate_accumulator.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_row_list_cache.h"

namespace qel::dm::processor {

// The row list of a proxy as the statistics read it: when no filter or sort key applies up the
// tree it is every row 0..n-1 of the view, and then it is not materialised.
// A proxy's list is shared with the memory cache of row lists (no copy); rows holds a list of
// the engine's own.
// A list kept as a bitmap (bitmap) is read in its compact form.
struct dm_row_list {
    bool all = false;
    size_t all_count = 0;
    std::vector<size_t> rows;
    dm_shared_rows shared;
    dm_shared_bitmap bitmap;

    const std::vector<size_t>& list() const { return shared ? *shared : rows; }
    size_t size() const {
        if (all) return all_count;
        return bitmap ? bitmap->size() : list().size();
    }
    // The positions [from, from + count) of the list: a pointer into the list, or buf (count
    // entries) filled with them.
    const size_t* batch(size_t from, size_t count, size_t* buf) const {
        if (bitmap) {
            bitmap->copy(from, count, buf);
            return buf;
        }
        if (!all) return list().data() + from;
        for (size_t i = 0; i < count; ++i) buf[i] = from + i;
        return buf;
    }
};

// The proxy's row list (get_all_proxy_rows, or every row when no condition applies); used (when
// not null) receives the basis the list was computed or found under.
void load_row_list(const std::string& proxy_id, dm_row_list& out,
                   persistent::dm_row_list_basis* used = nullptr);

class dm_aggregator {
  public:
    // Bound to a proxy: its row list and its table (looked up once per aggregate() call).
    explicit dm_aggregator(const std::string& proxy_id);
    // Bound to a proxy whose row list the caller has loaded (load_row_list) and keeps alive, so
    // that several passes read it once.
    dm_aggregator(const std::string& proxy_id, const dm_row_list* rows);
    // Over the given rows of the tables that opener makes (no proxy, no store).
    dm_aggregator(dm_table_opener opener, std::vector<size_t> rows);
    ~dm_aggregator();

    void aggregate(const std::vector<dm_aggregate_accumulator*>& accumulators);

    // Fewer threads than get_thread_num() run when a thread would get fewer rows than this
    // (16384 by default; tests lower it to run short lists on several threads).
    void set_min_rows_per_thread(size_t rows) { m_min_rows_per_thread = rows; }

  private:
    size_t m_min_rows_per_thread = 16384;
    std::string m_proxy_id;
    dm_table_opener m_opener;
    std::vector<size_t> m_rows;
    const dm_row_list* m_loaded = nullptr;
};

void classify_rows(const std::string& proxy_id,
                   const std::vector<dm_classify_accumulator*>& accumulators);
// The same over the given rows of table (tests).
void classify_rows(table::dm_table& table, const std::vector<size_t>& rows,
                   const std::vector<dm_classify_accumulator*>& accumulators);

}  // namespace qel::dm::processor
