/*
 * Counts the values of one column per bin. The row path and the batch path both end in take, which
 * turns away a value above the last edge before bin_of searches, so bin_of can rely on a bin
 * existing. A clone collects its own counts and bounds until merge adds the counts by bin index,
 * which needs equal edges on both sides.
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

// The classic locale keeps the number in the message the same whatever global locale is set.
[[noreturn]] void fail_too_big(double v) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "fail to dm_histogram_accumulator: value is too big: value=" << v;
    util::raise_logged(util::DM_RPC_FAILED_AGGREGATION, "", text.str());
}

}  // namespace

dm_histogram_accumulator::dm_histogram_accumulator(std::vector<double> edges_in,
                                                   size_t column_index)
    : column_index(column_index), edges(std::move(edges_in)) {
    // front, back and the binary search all need ascending edges, so the sort comes first.
    std::sort(edges.begin(), edges.end());
    counts.assign(edges.size(), 0);
    min_value = edges.empty() ? 0.0 : edges.front();
    max_value = edges.empty() ? 0.0 : edges.back();
    if (edges.size() >= 2) {
        const double inverse =
            static_cast<double>(edges.size() - 1) / (edges.back() - edges.front());
        // Equal first and last edges divide by zero; the infinite result is refused,
        // m_inverse_step stays 0 and bin_of goes straight to the binary search.
        if (std::isfinite(inverse) && inverse > 0) m_inverse_step = inverse;
    }
}

inline size_t dm_histogram_accumulator::bin_of(double v) const {
    // The bins of data are as unpredictable as the data: a binary search mispredicts a branch
    // at nearly every step, where the guess is right or one step off.
    const size_t last = edges.size() - 1;
    if (m_inverse_step != 0) {
        const double f = (v - edges.front()) * m_inverse_step;
        size_t bin = 0;
        // With edges 0, 10, 20, 30 a value of 25 gives f = 2.5 and bin 3, already right; 20 gives
        // f = 2 and also bin 3, which the loop below lowers to 2. Comparing f with last before the
        // cast keeps both the conversion and the index in range.
        if (f > 0) bin = f >= static_cast<double>(last) ? last : static_cast<size_t>(f) + 1;
        constexpr int max_steps = 4;
        int steps = 0;
        while (bin > 0 && edges[bin - 1] >= v && steps < max_steps) {
            --bin;
            ++steps;
        }
        while (edges[bin] < v && steps < max_steps) {  // stops at the last edge: v is not above
            ++bin;
            ++steps;
        }
        // Accepts only the first edge not below v, so among duplicate edges the lowest index wins,
        // as with lower_bound; a guess still wrong after max_steps falls through.
        if ((bin == 0 || edges[bin - 1] < v) && edges[bin] >= v) return bin;
    }
    return static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

inline void dm_histogram_accumulator::take(double v) {
    // NaN compares false and fails here too.
    if (edges.empty() || !(v <= edges.back())) fail_too_big(v);
    ++counts[bin_of(v)];
    if (v < min_value) min_value = v;
    if (v > max_value) max_value = v;
}

void dm_histogram_accumulator::accumulate(table::dm_table& table, size_t row) {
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
    if (!is_numeric(column_type)) return;
    double values[batch_rows];
    uint8_t present[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        // The stack arrays hold batch_rows entries, so 600 rows go through as 256, 256 and 88.
        const size_t m = std::min(batch_rows, count - b);
        read_numeric_batch(table, column_index, column_type, rows + b, m, values, present);
        for (size_t i = 0; i < m; ++i) {
            if (present[i]) take(values[i]);
        }
    }
}

std::unique_ptr<dm_aggregate_accumulator> dm_histogram_accumulator::clone() const {
    auto copy = std::make_unique<dm_histogram_accumulator>(edges, column_index);
    copy->column_type = column_type;
    copy->min_value = min_value;
    copy->max_value = max_value;
    // Counts start at zero, so that merging the clones of a used accumulator counts no row twice.
    return copy;
}

void dm_histogram_accumulator::merge(const dm_aggregate_accumulator& other_base) {
    const auto& other = static_cast<const dm_histogram_accumulator&>(other_base);
    for (size_t i = 0; i < counts.size() && i < other.counts.size(); ++i) {
        counts[i] += other.counts[i];
    }
    // A clone starts with the bounds of its source, so one that took no rows changes nothing here.
    min_value = std::min(min_value, other.min_value);
    max_value = std::max(max_value, other.max_value);
}

}  // namespace qel::dm::processor::accumulator
