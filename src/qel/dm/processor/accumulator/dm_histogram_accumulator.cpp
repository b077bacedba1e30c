/*
 * Counts the present values of one numeric column into bins whose upper bounds are the sorted
 * edges, and widens a range that starts as the first and last edge. Rows come singly through
 * accumulate and take, or in bulk through accumulate_rows, which reads batches and keeps its
 * running state in locals until the last batch. Both paths check a value against the last edge
 * before using its bin index. Clones start with zero counts and are folded back by merge, which
 * relies on both sides having the same edges.
 */
#include "qel/dm/processor/accumulator/dm_histogram_accumulator.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor::accumulator {

namespace {

[[noreturn]] void fail_too_big(double v) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "fail to dm_histogram_accumulator: value is too big: value=" << v;
    util::raise_logged(util::DM_RPC_FAILED_AGGREGATION, "", text.str());
}

std::vector<double> sorted(std::vector<double> edges) {
    std::sort(edges.begin(), edges.end());
    return edges;
}

}  // namespace

// m_lookup keeps a pointer into edges, so edges must be declared before it in the class and must
// not be resized or changed afterwards.
dm_histogram_accumulator::dm_histogram_accumulator(std::vector<double> edges_in,
                                                   size_t column_index)
    : column_index(column_index), edges(sorted(std::move(edges_in))), m_lookup(edges) {
    counts.assign(edges.size(), 0);
    min_value = edges.empty() ? 0.0 : edges.front();
    max_value = edges.empty() ? 0.0 : edges.back();
}

inline void dm_histogram_accumulator::take(double v) {
    // NaN compares false and fails here too.
    if (edges.empty() || !(v <= edges.back())) fail_too_big(v);
    // With edges 10, 20, 30, the value 20 has one edge below it and goes to counts[1]; 20.5 goes
    // to counts[2]. A value above 30 would give index 3, past the end, hence the check first.
    ++counts[m_lookup.below(v)];
    if (v < min_value) min_value = v;
    if (v > max_value) max_value = v;
}

void dm_histogram_accumulator::accumulate(table::dm_table& table, size_t row) {
    // 0 means not looked up yet; the type found first is kept for all later calls.
    if (column_type == 0) column_type = table.get_column_type(column_index);
    if (column_type == table::int_t) {
        int64_t v = 0;
        if (table.get_int(row, column_index, v)) take(static_cast<double>(v));
    } else if (column_type == table::double_t) {
        double v = 0;
        if (table.get_double(row, column_index, v)) take(v);
    }
}

void dm_histogram_accumulator::accumulate_rows(table::dm_table& table, const size_t* rows,
                                               size_t count) {
    if (count == 0) return;
    if (column_type == 0) column_type = table.get_column_type(column_index);
    // read_numeric_batch reads every type but double_t as integers, so other types must stop here.
    if (!is_numeric(column_type)) return;
    double values[batch_rows];
    uint8_t present[batch_rows];
    // Without edges there is no last edge to read below; take fails on the first present value,
    // while missing cells still pass.
    if (edges.empty()) {
        for (size_t b = 0; b < count; b += batch_rows) {
            const size_t m = std::min(batch_rows, count - b);
            read_numeric_batch(table, column_index, column_type, rows + b, m, values, present);
            for (size_t i = 0; i < m; ++i) {
                if (present[i]) take(values[i]);
            }
        }
        return;
    }
    // With few bins, values of one bin often follow each other; four counters per bin, taken in
    // turn, keep each increment from waiting for the one before.
    constexpr size_t lanes = 4;
    constexpr size_t max_laned_bins = 64;
    const size_t bins = edges.size();
    uint64_t lane_counts[lanes * max_laned_bins];
    const bool laned = bins <= max_laned_bins;
    if (laned) std::fill(lane_counts, lane_counts + lanes * bins, uint64_t{0});
    const double last_edge = edges.back();
    double low = min_value;
    double high = max_value;
    const dm_edge_lookup& lookup = m_lookup;
    auto run = [&](auto counter_of) {
        for (size_t b = 0; b < count; b += batch_rows) {
            const size_t m = std::min(batch_rows, count - b);
            read_numeric_batch(table, column_index, column_type, rows + b, m, values, present);
            for (size_t i = 0; i < m; ++i) {
                if (!present[i]) continue;
                const double v = values[i];
                // NaN compares false and fails here too.
                if (!(v <= last_edge)) fail_too_big(v);
                ++*counter_of(i, lookup.below(v));
                low = v < low ? v : low;
                high = v > high ? v : high;
            }
        }
    };
    if (laned) {
        // With 10 bins, i = 6 and bin 3 use lane 2, slot 23. The lanes are summed per bin
        // afterwards, so it doesn't matter which one took a value.
        run([&](size_t i, size_t bin) { return &lane_counts[(i % lanes) * bins + bin]; });
        for (size_t k = 0; k < bins; ++k) {
            for (size_t l = 0; l < lanes; ++l) counts[k] += lane_counts[l * bins + k];
        }
    } else {
        run([&](size_t, size_t bin) { return &counts[bin]; });
    }
    min_value = low;
    max_value = high;
}

std::unique_ptr<dm_aggregate_accumulator> dm_histogram_accumulator::clone() const {
    // Going through the constructor makes the copy's lookup point to its own edges.
    auto copy = std::make_unique<dm_histogram_accumulator>(edges, column_index);
    copy->column_type = column_type;
    copy->min_value = min_value;
    copy->max_value = max_value;
    // Counts start at zero, so that merging the clones of a used accumulator counts no row twice.
    return copy;
}

void dm_histogram_accumulator::merge(const dm_aggregate_accumulator& other_base) {
    // The cast is unchecked: other must be a dm_histogram_accumulator.
    const auto& other = static_cast<const dm_histogram_accumulator&>(other_base);
    for (size_t i = 0; i < counts.size() && i < other.counts.size(); ++i) {
        counts[i] += other.counts[i];
    }
    min_value = std::min(min_value, other.min_value);
    max_value = std::max(max_value, other.max_value);
}

}  // namespace qel::dm::processor::accumulator
