/*
 * Turns one pass over a proxy's rows into a table of counts per active bin and view bin, then
 * answers brush ranges from that table alone. The definition is checked first, because the
 * accumulator relies on its limits without testing them again. Clones of the accumulator each fill
 * their own cells batch by batch and are merged by addition, and finish() turns the merged counts
 * into running totals inside an immutable index. A process-wide cache sits beside this path: it
 * shares finished indexes by key, and one mutex guards its entries, its byte bound and the set of
 * keys being built.
 */
#include "qel/dm/processor/dm_brush_index.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <unordered_set>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/accumulator/dm_edge_lookup.h"
#include "qel/dm/processor/accumulator/dm_key_bins.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/util/dm_byte_lru.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_thread_annotations.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor {

namespace {

using accumulator::batch_rows;
using accumulator::is_numeric;

[[noreturn]] void refuse(const std::string& message) {
    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "", message);
}

// Accepts only finite, strictly rising edges. Finiteness is tested first, so the order test never
// meets a NaN, and writing that test as !(a < b) refuses equal neighbours too: {0, 5, 5} fails at
// index 2.
void check_edges(const std::vector<double>& edges, const std::string& what) {
    if (edges.empty()) refuse("no edges: " + what);
    for (size_t i = 0; i < edges.size(); ++i) {
        if (!std::isfinite(edges[i])) {
            refuse("edge not finite: " + what + " index=" + std::to_string(i));
        }
        if (i > 0 && !(edges[i - 1] < edges[i])) {
            refuse("edges not increasing: " + what + " index=" + std::to_string(i));
        }
    }
}

// Counts rows per (active bin, view bin) for each view. It keeps a reference to the definition,
// which must therefore outlive it and its clones, and it expects a definition that passed
// check_brush_index_definition: the constructor subtracts one from the number of edges and gives
// each brush one bit of a uint32_t.
class brush_accumulator : public dm_aggregate_accumulator {
  public:
    explicit brush_accumulator(const dm_brush_index_definition& definition)
        : m_def(definition),
          m_active(definition.active_edges),
          m_bins(definition.active_edges.size() - 1) {
        // Views without keys still get an empty dm_key_bins, so that m_view_keys stays indexed by
        // view number; the brushes below do the same.
        for (const dm_brush_view& view : m_def.views) {
            m_view_search.emplace_back(view.edges);
            m_view_keys.emplace_back(
                view.by_keys ? accumulator::dm_key_bins(view.type, view.number_keys, view.text_keys)
                             : accumulator::dm_key_bins());
        }
        for (const dm_brush_filter& f : m_def.brushes) {
            m_brush_keys.emplace_back(f.by_values
                                          ? accumulator::dm_key_bins(f.type, f.numbers, f.texts)
                                          : accumulator::dm_key_bins());
        }
        // Marks, per view, the brushes on the view's own column, which accumulate_view ignores.
        // With brushes on columns 3, 7 and 3, a view of column 3 gets binary 101, so only the
        // middle brush can exclude a row from it.
        m_own_bit.assign(m_def.views.size(), 0);
        for (size_t v = 0; v < m_def.views.size(); ++v) {
            for (size_t b = 0; b < m_def.brushes.size(); ++b) {
                if (m_def.brushes[b].column == m_def.views[v].column) {
                    m_own_bit[v] |= uint32_t{1} << b;
                }
            }
        }
        // Active bins 0..P-1, then the row of the rows in no active bin.
        m_total.assign(m_bins + 1, 0);
        // Cells lie row by row, one row per active bin plus a last one for rows in no active bin.
        // With 4 active bins and 3 view bins there are 15 cells, and active bin 2 with view bin 1
        // is cell 2 * 3 + 1 = 7.
        m_counts.resize(m_def.views.size());
        m_sums.resize(m_def.views.size());
        m_squares.resize(m_def.views.size());
        for (size_t v = 0; v < m_def.views.size(); ++v) {
            const size_t cells = (m_bins + 1) * m_def.views[v].bins();
            m_counts[v].assign(cells, 0);
            if (m_def.views[v].has_target) {
                m_sums[v].assign(cells, 0.0);
                m_squares[v].assign(cells, 0.0);
            }
        }
    }

    void accumulate(table::dm_table& table, size_t row) override {
        accumulate_rows(table, &row, 1);
    }

    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override {
        // Done on the first rows rather than in the constructor because it needs a table; each
        // clone starts unprepared and so prepares against the table it is fed from.
        if (!m_prepared) prepare(table);
        // The scratch arrays hold batch_rows entries, so longer runs are cut to that size.
        for (size_t b = 0; b < count; b += batch_rows) {
            accumulate_batch(table, rows + b, std::min(batch_rows, count - b));
        }
    }

    // Built from the definition alone, so a clone starts at zero and merging it back counts none
    // of this object's rows twice.
    std::unique_ptr<dm_aggregate_accumulator> clone() const override {
        return std::make_unique<brush_accumulator>(m_def);
    }

    // Adds cell by cell without comparing shapes; both sides must come from the same definition,
    // as clone() ensures.
    void merge(const dm_aggregate_accumulator& other) override {
        const auto& o = static_cast<const brush_accumulator&>(other);
        for (size_t i = 0; i < m_total.size(); ++i) m_total[i] += o.m_total[i];
        for (size_t v = 0; v < m_counts.size(); ++v) {
            for (size_t i = 0; i < m_counts[v].size(); ++i) m_counts[v][i] += o.m_counts[v][i];
            for (size_t i = 0; i < m_sums[v].size(); ++i) {
                m_sums[v][i] += o.m_sums[v][i];
                m_squares[v][i] += o.m_squares[v][i];
            }
        }
    }

    // The index: prefix sums along the active bins.
    dm_shared_brush_index finish() {
        // Call this once, after all merging: the counts of each view are released as soon as they
        // are converted, to limit the peak memory, so the accumulator cannot be used afterwards.
        std::vector<dm_brush_index::table_part> views;
        for (size_t v = 0; v < m_counts.size(); ++v) {
            views.push_back(part(m_def.views[v].bins(), m_counts[v], m_sums[v], m_squares[v]));
            std::vector<uint64_t>().swap(m_counts[v]);
        }
        dm_brush_index::table_part total = part(1, m_total, {}, {});
        return std::make_shared<const dm_brush_index>(m_bins, std::move(views), std::move(total));
    }

  private:
    dm_brush_index::table_part part(size_t bins, const std::vector<uint64_t>& counts,
                                    const std::vector<double>& sums,
                                    const std::vector<double>& squares) const {
        dm_brush_index::table_part p;
        p.bins = bins;
        p.cumulative.assign((m_bins + 1) * bins, 0);
        // Row 0 stays zero and row k + 1 adds active bin k. With one view bin and counts 3, 5, 2
        // plus 4 rows in no active bin, cumulative becomes 0, 3, 8, 10 and outside becomes 4.
        for (size_t k = 0; k < m_bins; ++k) {
            for (size_t j = 0; j < bins; ++j) {
                p.cumulative[(k + 1) * bins + j] =
                    p.cumulative[k * bins + j] + counts[k * bins + j];
            }
        }
        p.outside.assign(counts.begin() + static_cast<std::ptrdiff_t>(m_bins * bins), counts.end());
        p.sums = sums;
        p.squares = squares;
        return p;
    }

    // Category conditions and keys are decided once per dictionary entry.
    void prepare(table::dm_table& table) {
        m_prepared = true;
        for (size_t b = 0; b < m_def.brushes.size(); ++b) {
            if (m_def.brushes[b].by_values) m_brush_keys[b].prepare(table, m_def.brushes[b].column);
        }
        for (size_t v = 0; v < m_def.views.size(); ++v) {
            if (m_def.views[v].by_keys) m_view_keys[v].prepare(table, m_def.views[v].column);
        }
    }

    void read_numbers(table::dm_table& table, size_t col, int type, const size_t* rows, size_t m) {
        accumulator::read_numeric_batch(table, col, type, rows, m, m_values, m_present);
    }

    // Works column by column over at most batch_rows rows. The order matters: active bins and
    // failed brushes must be complete before the total and the views use them, and the value
    // arrays are overwritten by each column read.
    void accumulate_batch(table::dm_table& table, const size_t* rows, size_t m) {
        // The active bin of each row (m_bins: none).
        read_numbers(table, m_def.active_column, m_def.active_type, rows, m);
        const double last = m_def.active_edges.back();
        for (size_t i = 0; i < m; ++i) {
            const double v = m_values[i];
            uint32_t bin = static_cast<uint32_t>(m_bins);
            if (m_present[i] && !std::isnan(v)) {
                // k is the number of edges at or below v. With edges 0, 10, 20, a value of 10
                // gives k = 2 and bin 1, -1 gives k = 0 and no bin, while 20 and 25 both give k =
                // 3 and are told apart by the test against the last edge.
                const size_t k = m_active.at_or_below(v);
                if (k > 0 && k <= m_bins) {
                    bin = static_cast<uint32_t>(k - 1);
                } else if (k == m_bins + 1 && v == last) {
                    bin = static_cast<uint32_t>(m_bins - 1);
                }
            }
            m_active_bin[i] = bin;
            // The array is reused between batches, so the bits of the previous batch must be
            // cleared before brushes set new ones.
            m_fails[i] = 0;
        }
        // The brushes each row fails.
        for (size_t b = 0; b < m_def.brushes.size(); ++b) {
            const dm_brush_filter& f = m_def.brushes[b];
            const uint32_t bit = uint32_t{1} << b;
            if (f.by_values) {
                const accumulator::dm_key_bins& keys = m_brush_keys[b];
                // m_view_bin only serves as scratch here; the views refill it later. A bin equal
                // to keys.size() means that the cell matched none of the listed values.
                keys.bins(table, f.column, rows, m, m_view_bin);
                const uint32_t none = static_cast<uint32_t>(keys.size());
                for (size_t i = 0; i < m; ++i) {
                    if (m_view_bin[i] == none) m_fails[i] |= bit;
                }
                continue;
            }
            read_numbers(table, f.column, f.type, rows, m);
            for (size_t i = 0; i < m; ++i) {
                const double v = m_values[i];
                // The bounds are inclusive, and a missing bound lets every present number through.
                // NaN needs its own test because a brush without bounds compares nothing and would
                // accept it.
                const bool pass = m_present[i] && !std::isnan(v) &&
                                  (!f.has_lower || v >= f.lower) && (!f.has_upper || v <= f.upper);
                if (!pass) m_fails[i] |= bit;
            }
        }
        for (size_t i = 0; i < m; ++i) {
            // Rows in no active bin are counted too, in the extra last row, since a query without
            // a range must include them.
            if (m_fails[i] == 0) ++m_total[m_active_bin[i]];
        }
        for (size_t v = 0; v < m_def.views.size(); ++v) accumulate_view(table, v, rows, m);
    }

    // Adds one batch to the cells of view v. m_rows collects the positions within the batch that
    // pass the other columns' brushes, while columns are still read for all m rows so that values
    // and bins stay indexed by the same position.
    void accumulate_view(table::dm_table& table, size_t v, const size_t* rows, size_t m) {
        const dm_brush_view& view = m_def.views[v];
        const uint32_t others = ~m_own_bit[v];
        size_t counted = 0;
        for (size_t i = 0; i < m; ++i) {
            if ((m_fails[i] & others) == 0) m_rows[counted++] = i;
        }
        // Leaves before any column read when no row of the batch can count for this view.
        if (counted == 0) return;
        const uint32_t none = static_cast<uint32_t>(view.bins());
        if (view.by_keys) {
            m_view_keys[v].bins(table, view.column, rows, m, m_view_bin);
        } else {
            read_numbers(table, view.column, view.type, rows, m);
            for (size_t r = 0; r < counted; ++r) {
                const size_t i = m_rows[r];
                const double x = m_values[i];
                uint32_t bin = none;
                if (m_present[i] && !std::isnan(x)) {
                    // k is the number of edges strictly below x, so a value on an edge falls in
                    // the bin which that edge closes. With edges 5 and 10, x = 5 gives bin 0, x =
                    // 7 gives bin 1, and x = 12 gives k = 2, which is no bin.
                    const size_t k = m_view_search[v].below(x);
                    if (k < view.edges.size()) bin = static_cast<uint32_t>(k);
                }
                m_view_bin[i] = bin;
            }
        }
        std::vector<uint64_t>& counts = m_counts[v];
        const size_t width = view.bins();
        if (!view.has_target) {
            for (size_t r = 0; r < counted; ++r) {
                const size_t i = m_rows[r];
                if (m_view_bin[i] != none) ++counts[m_active_bin[i] * width + m_view_bin[i]];
            }
            return;
        }
        // Replaces the view column's values in m_values and m_present, which is why its bins had
        // to be stored in m_view_bin first.
        read_numbers(table, view.target, view.target_type, rows, m);
        std::vector<double>& sums = m_sums[v];
        std::vector<double>& squares = m_squares[v];
        for (size_t r = 0; r < counted; ++r) {
            const size_t i = m_rows[r];
            if (m_view_bin[i] == none) continue;
            const size_t cell = m_active_bin[i] * width + m_view_bin[i];
            // The row counts even when its target is missing, so this count can exceed the number
            // of values behind the sums and is not always the divisor for a mean.
            ++counts[cell];
            if (m_present[i]) {
                sums[cell] += m_values[i];
                squares[cell] += m_values[i] * m_values[i];
            }
        }
    }

    // Not a copy: the caller's definition is read throughout the pass, by the clones as well.
    const dm_brush_index_definition& m_def;
    accumulator::dm_edge_lookup m_active;
    std::vector<accumulator::dm_edge_lookup> m_view_search;
    size_t m_bins;
    std::vector<uint32_t> m_own_bit;
    bool m_prepared = false;
    std::vector<accumulator::dm_key_bins> m_brush_keys;  // per brush by values
    std::vector<accumulator::dm_key_bins> m_view_keys;   // per view by keys

    std::vector<uint64_t> m_total;
    std::vector<std::vector<uint64_t>> m_counts;
    std::vector<std::vector<double>> m_sums, m_squares;

    // Scratch for one batch, indexed by position in the batch, except m_rows, which lists such
    // positions. Nothing in these arrays carries over to the next batch.
    double m_values[batch_rows];
    uint8_t m_present[batch_rows];
    uint32_t m_active_bin[batch_rows];
    uint32_t m_view_bin[batch_rows];
    uint32_t m_fails[batch_rows];
    size_t m_rows[batch_rows];
};

}  // namespace

void check_brush_index_definition(const dm_brush_index_definition& definition) {
    check_edges(definition.active_edges, "active");
    // Two edges are needed to enclose one bin; the empty list was already refused above, so the
    // subtraction below cannot wrap.
    if (definition.active_edges.size() < 2) refuse("active edges must be at least two");
    const size_t active_bins = definition.active_edges.size() - 1;
    if (active_bins > brush_index_max_active_bins) {
        refuse("too many bins: active=" + std::to_string(active_bins) +
               " max=" + std::to_string(brush_index_max_active_bins));
    }
    // Each brush takes one bit of a 32-bit mask, so a larger limit would also need a wider mask
    // type in the accumulator.
    if (definition.brushes.size() > brush_index_max_brushes) {
        refuse("too many brushes: brushes=" + std::to_string(definition.brushes.size()) +
               " max=" + std::to_string(brush_index_max_brushes));
    }
    // Sums the cells of one active row, then multiplies by the number of active rows, including
    // the one for no active bin. With 99 active bins and one view of 10 bins with a target, this
    // is (1 + 30) * 100 = 3100.
    uint64_t cells = 1;  // the total
    for (size_t v = 0; v < definition.views.size(); ++v) {
        const dm_brush_view& view = definition.views[v];
        const std::string what = "view=" + std::to_string(v);
        if (!view.by_keys) check_edges(view.edges, what);
        if (view.by_keys && view.bins() == 0) refuse("no keys: " + what);
        if (view.bins() > brush_index_max_view_bins) {
            refuse("too many bins: " + what + " bins=" + std::to_string(view.bins()) +
                   " max=" + std::to_string(brush_index_max_view_bins));
        }
        // A view with a target keeps its sums and sums of squares per cell as well.
        cells += view.bins() * (view.has_target ? 3 : 1);
    }
    cells *= active_bins + 1;
    if (cells > brush_index_max_cells) {
        refuse("too many bins: cells=" + std::to_string(cells) +
               " max=" + std::to_string(brush_index_max_cells));
    }
}

dm_brush_index::dm_brush_index(size_t active_bins, std::vector<table_part> views, table_part total)
    : m_active_bins(active_bins), m_views(std::move(views)), m_total(std::move(total)) {
    const auto bytes_of = [](const table_part& p) {
        return sizeof(table_part) + (p.cumulative.size() + p.outside.size()) * sizeof(uint64_t) +
               (p.sums.size() + p.squares.size()) * sizeof(double);
    };
    // Measured on the members, since the parameters have been moved from by now. The cache charges
    // an index by this figure.
    m_bytes = sizeof(*this) + bytes_of(m_total);
    for (const table_part& p : m_views) m_bytes += bytes_of(p);
}

// The range is inclusive and not checked here, so the caller must keep first <= last <
// active_bins(). The vectors in out are resized and overwritten, which lets one object be reused
// from query to query.
void dm_brush_index::counts(std::optional<std::pair<size_t, size_t>> range,
                            dm_brush_counts& out) const {
    const auto fill = [&](const table_part& p, dm_brush_view_counts& o) {
        const size_t w = p.bins;
        o.counts.resize(w);
        const bool target = !p.sums.empty();
        o.sums.assign(target ? w : 0, 0.0);
        o.sums_of_squares.assign(target ? w : 0, 0.0);
        // Sums cell by cell over the active bins asked for (all of them and the rows in none,
        // without a range).
        const size_t first = range ? range->first : 0;
        // Without a range, last is the index of the extra row, so the loop also takes in the rows
        // in no active bin.
        const size_t last = range ? range->second : m_active_bins;
        if (target) {
            for (size_t k = first; k <= last; ++k) {
                for (size_t j = 0; j < w; ++j) {
                    o.sums[j] += p.sums[k * w + j];
                    o.sums_of_squares[j] += p.squares[k * w + j];
                }
            }
        }
        if (range) {
            // Subtracts the running total before the first bin from the one after the last. For
            // running totals 0, 3, 8, 10, the range 1..2 gives 10 - 3 = 7, the sum of bins of 5
            // and 2.
            const size_t hi = (range->second + 1) * w;
            const size_t lo = range->first * w;
            for (size_t j = 0; j < w; ++j)
                o.counts[j] = p.cumulative[hi + j] - p.cumulative[lo + j];
            return;
        }
        const size_t all = m_active_bins * w;
        for (size_t j = 0; j < w; ++j) o.counts[j] = p.cumulative[all + j] + p.outside[j];
    };
    out.views.resize(m_views.size());
    for (size_t v = 0; v < m_views.size(); ++v) fill(m_views[v], out.views[v]);
    dm_brush_view_counts total;
    fill(m_total, total);
    // The total is stored as a table with a single view bin, so its answer is the first entry.
    out.total = total.counts[0];
}

dm_shared_brush_index build_brush_index(const std::string& proxy_id,
                                        const dm_brush_index_definition& definition,
                                        persistent::dm_row_list_basis* used) {
    // Must come before the accumulator is constructed, which depends on the checked limits. An
    // empty row list still yields an index of the full shape, with zero in each cell.
    check_brush_index_definition(definition);
    dm_row_list rows;
    load_row_list(proxy_id, rows, used);
    brush_accumulator acc(definition);
    dm_aggregator(proxy_id, &rows).aggregate({&acc});
    return acc.finish();
}

namespace brush_index_cache {

namespace {

// Keeps finished indexes up to a byte bound and lets one caller at a time build a given key. A key
// sits in m_building from the claim until its build has ended, whether it succeeded or threw.
class cache {
  public:
    void set_max_bytes(uint64_t bytes) {
        util::dm_mutex_scope guard(m_lock);
        m_max_bytes = bytes;
        evict_beyond(m_max_bytes);
    }
    uint64_t max_bytes() {
        util::dm_mutex_scope guard(m_lock);
        return m_max_bytes;
    }

    // Locked by hand because the mutex must be released for the build itself, which lets hits and
    // builds of other keys proceed meanwhile.
    dm_shared_brush_index find_or_build(const std::string& key,
                                        const std::function<dm_shared_brush_index(bool&)>& build) {
        m_lock.lock();
        for (;;) {
            if (const auto* found = m_kept.find(key)) {
                ++m_stats.hits;
                dm_shared_brush_index index = found->value;
                m_lock.unlock();
                return index;
            }
            if (m_building.count(key) == 0) break;
            // Gives up the mutex while waiting, then looks again from the start: the awaited build
            // may have failed or not been kept, in which case one of the waiters claims the key
            // and builds.
            m_built.wait(m_lock);
        }
        m_building.insert(key);
        ++m_stats.builds;
        m_lock.unlock();
        // Releases the claim on every way out, including an exception from build; otherwise
        // waiters on this key would never wake. All waiters are notified because the one condition
        // variable serves all keys.
        struct release_claim {
            cache& c;
            const std::string& key;
            ~release_claim() {
                {
                    util::dm_mutex_scope guard(c.m_lock);
                    c.m_building.erase(key);
                }
                c.m_built.notify_all();
            }
        } claim{*this, key};
        bool keep = true;
        dm_shared_brush_index index = build(keep);
        // Runs before the claim is released at the end of the function, so that woken waiters find
        // the entry instead of building it again. The caller gets its index even when it is not
        // kept.
        if (keep) insert(key, index);
        return index;
    }

    void clear() {
        util::dm_mutex_scope guard(m_lock);
        evict_beyond(0);
    }

    dm_brush_index_cache_stats stats() {
        util::dm_mutex_scope guard(m_lock);
        dm_brush_index_cache_stats out = m_stats;
        out.entries = m_kept.size();
        out.bytes = m_kept.bytes();
        return out;
    }

  private:
    void insert(const std::string& key, const dm_shared_brush_index& index) {
        // The charge includes the key and a fixed amount on top of the index: 1000 bytes under a
        // 50-character key count as 1228. It is therefore never zero, and a bound of 0 keeps
        // nothing.
        const uint64_t bytes = index->bytes() + 2 * key.size() + 128;
        util::dm_mutex_scope guard(m_lock);
        if (bytes > m_max_bytes) return;
        m_kept.remove(key);
        // Makes room before adding, so the bound holds afterwards: with a bound of 1000 and a new
        // entry of 300, older ones are dropped until at most 700 remain. The subtraction cannot
        // wrap, as larger entries have already returned.
        evict_beyond(m_max_bytes - bytes);
        m_kept.push(key, index, bytes);
    }

    // Also the way clear() and a lowered bound drop entries, so those removals count as evictions
    // in the statistics.
    void evict_beyond(uint64_t bound) REQUIRES(m_lock) {
        while (m_kept.remove_oldest_beyond(bound)) ++m_stats.evictions;
    }

    util::dm_mutex m_lock;
    std::condition_variable_any m_built;
    // Until set_max_bytes is called nothing is kept, and simultaneous requests for one key then
    // build it one after another.
    uint64_t m_max_bytes GUARDED_BY(m_lock) = 0;
    util::dm_byte_lru<dm_shared_brush_index> m_kept GUARDED_BY(m_lock);
    std::unordered_set<std::string> m_building GUARDED_BY(m_lock);
    dm_brush_index_cache_stats m_stats GUARDED_BY(m_lock);
};

cache& instance() {
    static cache* c = new cache;  // outlives request threads
    return *c;
}

}  // namespace

void set_max_bytes(uint64_t max_bytes) {
    instance().set_max_bytes(max_bytes);
}
uint64_t max_bytes() {
    return instance().max_bytes();
}
dm_shared_brush_index find_or_build(const std::string& key,
                                    const std::function<dm_shared_brush_index(bool&)>& build) {
    return instance().find_or_build(key, build);
}
void clear() {
    instance().clear();
}
dm_brush_index_cache_stats stats() {
    return instance().stats();
}

}  // namespace brush_index_cache

}  // namespace qel::dm::processor
