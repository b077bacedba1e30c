// The brush index: the counts that linked views show while one of them (the active view) is
// brushed, for every range of bins of the active view at once, so that each step of a brush is
// answered without reading a row.
//
// A definition names:
// - the active column (int_t or double_t) and its edges a[0] < a[1] < ... < a[P]: active bin k
//   (0 <= k < P) holds the rows whose value v has a[k] <= v < a[k+1]; the last bin also holds
//   v == a[P]. A row whose value is missing, NaN or outside [a[0], a[P]] is in no active bin.
// - the brushes of the other views: a range (lower <= v <= upper, either bound optional) on a
//   numeric column, or a list of values (texts of a category column, decided once per dictionary
//   entry; numbers of a numeric column). A missing or NaN cell passes no brush.
// - the views: bins by edges e[0] < ... < e[B-1] on a numeric column (bin k holds the values v with
//   e[k-1] < v <= e[k], bin 0 those with v <= e[0], as a histogram by points counts them; a value
//   above the last edge, missing or NaN is in no bin), or by keys (bin k holds the rows whose value
//   equals keys[k]: texts of a category column, numbers of a numeric one). A view may name a
//   numeric target column, whose present values are summed (and their squares) per bin.
// A row counts for a view when it passes every brush on another column than the view's own (a
// view shows the rows of every brush but its own). The total counts the rows that pass every
// brush.
//
// build_brush_index(proxy, definition) reads the proxy's row list once (dm_aggregator, in
// parallel, in runs of rows) and keeps, for each view and the total, the counts per (active bin,
// view bin) as prefix sums along the active bins, plus those of the rows in no active bin; the
// sums of a view's target are kept per cell, not as prefix sums, whose differences would cancel
// (a narrow brush beside large totals would lose its digits). counts(range) then answers any
// range of active bins first..last (or no range: every row): its counts in time proportional to
// the views' bins, its sums to the views' bins times the active bins in the range.
//
// check_brush_index_definition refuses definitions the index cannot hold:
// DM_RPC_PARAMETER_IS_INVALID with a message naming the fault (edges not finite or not
// increasing, no edges, more than max_active_bins active bins or max_view_bins bins in a view,
// more than max_brushes brushes, more than max_cells cells in all: active bins + 1 times the views'
// bins + 1, a view with a target counting three times for its sums).
//
// The cache (brush_index_cache) keeps built indexes under a key that the caller makes of the
// proxy, the basis of its row list (every condition up the tree) and the definition, so that an
// index is found again only for exactly the rows and bins it was built from; at most max_bytes of
// indexes, least recently used out first (0: none kept). find_or_build builds one index per key
// at a time: a request that needs an index being built waits for it. The bound is set at start
// ("brush_index_max_bytes").
//
// Thread safety: an index is immutable once built; the cache may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"

namespace qel::dm::processor {

inline constexpr size_t brush_index_max_active_bins = 65536;
inline constexpr size_t brush_index_max_view_bins = 65536;
inline constexpr size_t brush_index_max_brushes = 32;
inline constexpr uint64_t brush_index_max_cells = uint64_t{1} << 22;

struct dm_brush_filter {
    size_t column = 0;
    int type = 0;  // the column's type
    bool by_values = false;
    bool has_lower = false, has_upper = false;
    double lower = 0, upper = 0;
    std::vector<double> numbers;     // by_values on a numeric column
    std::vector<std::string> texts;  // by_values on a category column
};

struct dm_brush_view {
    size_t column = 0;
    int type = 0;
    bool by_keys = false;
    std::vector<double> edges;           // !by_keys
    std::vector<double> number_keys;     // by_keys on a numeric column
    std::vector<std::string> text_keys;  // by_keys on a category column
    bool has_target = false;
    size_t target = 0;
    int target_type = 0;

    size_t bins() const {
        if (!by_keys) return edges.size();
        return number_keys.empty() ? text_keys.size() : number_keys.size();
    }
};

struct dm_brush_index_definition {
    size_t active_column = 0;
    int active_type = 0;
    std::vector<double> active_edges;
    std::vector<dm_brush_filter> brushes;
    std::vector<dm_brush_view> views;
};

struct dm_brush_view_counts {
    std::vector<uint64_t> counts;
    std::vector<double> sums, sums_of_squares;  // with a target only
};

struct dm_brush_counts {
    std::vector<dm_brush_view_counts> views;
    uint64_t total = 0;
};

void check_brush_index_definition(const dm_brush_index_definition& definition);

class dm_brush_index {
  public:
    struct table_part {
        size_t bins = 1;
        std::vector<uint64_t> cumulative;  // (P + 1) x bins: row k sums active bins below k
        std::vector<uint64_t> outside;     // bins: the rows in no active bin
        // With a target: (P + 1) x bins, row k the sums of active bin k, row P of no active bin.
        std::vector<double> sums, squares;
    };

    dm_brush_index(size_t active_bins, std::vector<table_part> views, table_part total);

    size_t active_bins() const { return m_active_bins; }
    uint64_t bytes() const { return m_bytes; }
    // Active bins first..last (first <= last < active_bins()), or every row without a range.
    void counts(std::optional<std::pair<size_t, size_t>> range, dm_brush_counts& out) const;

  private:
    size_t m_active_bins;
    std::vector<table_part> m_views;
    table_part m_total;
    uint64_t m_bytes = 0;
};

using dm_shared_brush_index = std::shared_ptr<const dm_brush_index>;

// Builds the index of a checked definition over the proxy's row list; used (when not null)
// receives the basis the row list was computed or found under.
dm_shared_brush_index build_brush_index(const std::string& proxy_id,
                                        const dm_brush_index_definition& definition,
                                        persistent::dm_row_list_basis* used = nullptr);

namespace brush_index_cache {

void set_max_bytes(uint64_t max_bytes);
uint64_t max_bytes();
// The index kept under key, or the one build(keep) makes: kept when build leaves keep true and it
// fits the bound. build runs on the calling thread, once per key at a time (a caller that finds
// the key being built waits, then looks again).
dm_shared_brush_index find_or_build(const std::string& key,
                                    const std::function<dm_shared_brush_index(bool& keep)>& build);
void clear();

struct dm_brush_index_cache_stats {
    size_t entries = 0;
    uint64_t bytes = 0;
    uint64_t builds = 0;
    uint64_t hits = 0;
    uint64_t evictions = 0;
};
dm_brush_index_cache_stats stats();

}  // namespace brush_index_cache

}  // namespace qel::dm::processor
