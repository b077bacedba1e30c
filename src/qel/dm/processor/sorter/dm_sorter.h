// dm_sorter: orders a list of row positions by a list of sort keys (first key decides first).
//
// The order is that of a top-down merge sort in which rows that every key leaves tied take the
// element of the second run first: tied rows come out in the reverse of their input order. The
// list is cut by halving into p chunks (p the largest power of two not above get_thread_num()),
// the chunks are sorted in parallel and merged pairwise on the calling thread. Where the keys form
// a consistent order (no NaN among the real keys) the result does not depend on p: it is the rows
// by the keys, tied rows in descending input position, and that is computed directly from the key
// values extracted once into typed arrays. Where a NaN is present, the chunking and merging above
// is carried out step by step on the extracted values, which reproduces the order of that
// procedure for the given p exactly.
//
// Failures: a key on a column that is neither int_t, double_t nor category_t fails with
// DM_RPC_FILTER_FAILED_EXECUTION "unsupported column type=<column>"; failures of the table pass
// through. Nothing is reported for an empty or one-row list, where no key compares. The output
// may then be cleared or partly filled; callers discard it.
//
// Keys are not owned; their column type and rank tables are prepared on the calling thread before
// threads start.
//
// Thread safety: one engine object per call site; sort() may be called repeatedly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"

namespace qel::dm::processor::sorter {

class dm_sorter {
  public:
    // Bound to a proxy: the table is the proxy's own or its nearest ancestor's
    // (load_table_id_of_proxy).
    explicit dm_sorter(const std::string& proxy_id);
    // Over the tables that opener makes (no proxy, no store).
    explicit dm_sorter(dm_table_opener opener);
    ~dm_sorter();

    // rows: the positions to order on input, the ordered positions on output.
    void sort(const std::vector<dm_sort_condition*>& sorters, std::vector<size_t>& rows);
    void sort(const dm_sort_condition_list& sorters, std::vector<size_t>& rows);

    // The first `count` positions of sort()'s order of rows, into out (all of them when the list
    // is shorter); rows stays as it is. Where that order needs no step-by-step merging (no NaN
    // among the real keys, every key comparable), only the wanted positions are ordered, from
    // one pass over the keys; otherwise the whole list is sorted. A count of 0 reads no value: it
    // only prepares the keys (and sorts the whole list when a key cannot compare, so that the same
    // failure is raised).
    void sort_first(const std::vector<dm_sort_condition*>& sorters, const std::vector<size_t>& rows,
                    size_t count, std::vector<size_t>& out);
    void sort_first(const dm_sort_condition_list& sorters, const std::vector<size_t>& rows,
                    size_t count, std::vector<size_t>& out);

    // Positions start .. start + count - 1 of sort()'s order of rows, into out (fewer at the end
    // of the list); rows stays as it is. Where that order needs no step-by-step merging and the
    // keys pack into one 64-bit word, the window is selected from the keys read once, without
    // ordering the rest; otherwise the whole list is sorted.
    void sort_window(const std::vector<dm_sort_condition*>& sorters,
                     const std::vector<size_t>& rows, size_t start, size_t count,
                     std::vector<size_t>& out);
    void sort_window(const dm_sort_condition_list& sorters, const std::vector<size_t>& rows,
                     size_t start, size_t count, std::vector<size_t>& out);

  private:
    dm_table_opener opener();

    std::string m_proxy_id;
    dm_table_opener m_opener;
};

}  // namespace qel::dm::processor::sorter
