// box_plot: quartiles, fences, whiskers and outliers of a list of values (int64_t or double, no
// NaN), for "calc_boxplot_data_by".
//
// With one value v every statistic is v and there are no outliers. Otherwise, x(0..n-1) the
// values in ascending order: q2 is the median (x(m) for odd n = 2m + 1, else the mean of the two
// middle values); the lower half is x(0..m) for odd n and x(0..n/2-1) for even n, the upper half
// x(m..n-1) resp. x(n/2..n-1); q1 and q3 are the medians of the halves. A mean of two int64_t
// values adds them as 64-bit integers and halves the sum as a double (halves each first when the
// sum would overflow). The fences are
// q1 - 1.5 (q3 - q1) and q3 + 1.5 (q3 - q1); values at or below the lower fence are lower outliers
// (ascending), values at or above the upper fence upper outliers (descending); whisker_min is the
// smallest value strictly above the lower fence and whisker_max the largest strictly below the
// upper fence. When no value lies strictly inside a fence (q1 = q3 and every value on that side an
// outlier), the whisker is the box's edge, q1 resp. q3, which is then a value of the list.
//
// The order statistics are found by selection and only the outliers are sorted; x may be
// reordered. x must not be empty. Long lists are selected from through a histogram of the values'
// order keys: a pass for the range, one to count each of up to 65,536 equal parts of it, one to
// take out the values of the parts that hold the wanted positions, then selection
// (nth_element) among those few. When those parts hold many of the values (heavy ties, or a
// range stretched by a few far values), selection runs over the whole list instead.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::dm::processor::accumulator {

template <typename T>
struct box_result {
    double q1 = 0, q2 = 0, q3 = 0;
    T whisker_min{}, whisker_max{};
    std::vector<T> lower, upper;
};

// A quartile as a value of the column. A quartile of 64-bit integers near the ends of their
// range may round to a double just outside it (2^63): it is clamped to the nearest value.
template <typename T>
T quartile_value(double q) {
    if constexpr (std::is_integral_v<T>) {
        // max + 1 and min are powers of two, exact as doubles.
        if (q >= static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0) {
            return std::numeric_limits<T>::max();
        }
        if (q < static_cast<double>(std::numeric_limits<T>::min())) {
            return std::numeric_limits<T>::min();
        }
    }
    return static_cast<T>(q);
}

template <typename T>
double mean2(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        int64_t sum = 0;
        if (__builtin_add_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &sum)) {
            // Only 64-bit values near the ends of the range get here.
            return static_cast<double>(a) / 2.0 + static_cast<double>(b) / 2.0;
        }
        return static_cast<double>(sum) / 2.0;
    } else {
        return (a + b) / 2.0;
    }
}

// An unsigned key in the order of the values: integers with the sign bit flipped; doubles (no
// NaN) with every bit flipped when negative, else the sign bit set (-0 just below +0).
template <typename T>
uint64_t order_key(T v) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
    } else {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
    }
}

// The values at the sorted positions `wanted` (ascending, distinct), selected in place in x.
template <typename T>
void select_in_place(std::span<T> x, const std::vector<size_t>& wanted, std::vector<T>& out) {
    size_t from = 0;
    for (size_t p : wanted) {
        std::nth_element(x.begin() + static_cast<ptrdiff_t>(from),
                         x.begin() + static_cast<ptrdiff_t>(p), x.end());
        out.push_back(x[p]);
        from = p + 1;
    }
}

// The values at the sorted positions `wanted` (ascending, distinct) through a histogram of the
// order keys; false, with nothing done, when the parts holding them are too full.
template <typename T>
bool select_by_histogram(std::span<T> x, const std::vector<size_t>& wanted, std::vector<T>& out) {
    const size_t n = x.size();
    if (n > std::numeric_limits<uint32_t>::max()) return false;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (T v : x) {
        const uint64_t k = order_key(v);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (lo == hi) {
        out.assign(wanted.size(), x[0]);
        return true;
    }
    constexpr unsigned part_bits = 16;
    const unsigned range_bits = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned shift = range_bits > part_bits ? range_bits - part_bits : 0;
    std::vector<uint32_t> count(static_cast<size_t>((hi - lo) >> shift) + 1, 0);
    for (T v : x) ++count[static_cast<size_t>((order_key(v) - lo) >> shift)];

    // The part of each wanted position and that position's rank within its part.
    std::vector<std::pair<size_t, size_t>> part_rank;
    size_t part = 0, before = 0;
    for (size_t p : wanted) {
        while (before + count[part] <= p) before += count[part++];
        part_rank.emplace_back(part, p - before);
    }
    size_t taken = 0;
    std::vector<uint8_t> take(count.size(), 0);
    for (const auto& [q, rank] : part_rank) {
        if (take[q] == 0) taken += count[q];
        take[q] = 1;
    }
    if (taken > n / 8) return false;

    // The taken values, grouped by part in ascending order of part; next[q] is where part q's
    // values start, then where its next value goes.
    std::vector<size_t> next(count.size(), 0);
    for (size_t q = 0, at = 0; q < count.size(); ++q) {
        next[q] = at;
        if (take[q] != 0) at += count[q];
    }
    std::vector<size_t> few_wanted;
    for (const auto& [q, rank] : part_rank) few_wanted.push_back(next[q] + rank);
    std::vector<T> few(taken);
    for (T v : x) {
        const size_t q = static_cast<size_t>((order_key(v) - lo) >> shift);
        if (take[q] != 0) few[next[q]++] = v;
    }
    select_in_place(std::span<T>(few), few_wanted, out);
    return true;
}

template <typename T>
box_result<T> box_plot(std::span<T> x) {
    box_result<T> r;
    const size_t n = x.size();
    if (n == 1) {
        r.q1 = r.q2 = r.q3 = static_cast<double>(x[0]);
        r.whisker_min = r.whisker_max = x[0];
        return r;
    }
    // The order statistics that the quartiles need, selected in ascending order of position.
    std::vector<size_t> wanted;
    size_t lower_first = 0, lower_size = 0, upper_first = 0, upper_size = 0;
    if (n % 2 == 1) {
        const size_t m = (n - 1) / 2;
        wanted.push_back(m);
        lower_size = m + 1;
        upper_first = m;
        upper_size = n - m;
    } else {
        wanted.push_back(n / 2 - 1);
        wanted.push_back(n / 2);
        lower_size = n / 2;
        upper_first = n / 2;
        upper_size = n / 2;
    }
    auto median_positions = [&](size_t first, size_t size) {
        if (size % 2 == 1) {
            wanted.push_back(first + (size - 1) / 2);
        } else {
            wanted.push_back(first + size / 2 - 1);
            wanted.push_back(first + size / 2);
        }
    };
    median_positions(lower_first, lower_size);
    median_positions(upper_first, upper_size);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<T> selected;
    constexpr size_t histogram_from = size_t{1} << 14;
    if (n < histogram_from || !select_by_histogram(x, wanted, selected)) {
        select_in_place(x, wanted, selected);
    }
    // The value at sorted position p, one of the wanted.
    auto at = [&](size_t p) {
        return selected[static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), p) -
                                            wanted.begin())];
    };
    auto median_of = [&](size_t first, size_t size) {
        if (size % 2 == 1) return static_cast<double>(at(first + (size - 1) / 2));
        return mean2(at(first + size / 2 - 1), at(first + size / 2));
    };
    r.q2 = n % 2 == 1 ? static_cast<double>(at((n - 1) / 2)) : mean2(at(n / 2 - 1), at(n / 2));
    r.q1 = median_of(lower_first, lower_size);
    r.q3 = median_of(upper_first, upper_size);
    const double iqr = r.q3 - r.q1;
    const double lower_fence = r.q1 - 1.5 * iqr;
    const double upper_fence = r.q3 + 1.5 * iqr;
    bool has_min = false, has_max = false;
    for (T v : x) {
        const double d = static_cast<double>(v);
        if (d <= lower_fence) {
            r.lower.push_back(v);
        } else if (!has_min || v < r.whisker_min) {
            r.whisker_min = v;
            has_min = true;
        }
        if (d >= upper_fence) {
            r.upper.push_back(v);
        } else if (!has_max || v > r.whisker_max) {
            r.whisker_max = v;
            has_max = true;
        }
    }
    std::sort(r.lower.begin(), r.lower.end());
    std::sort(r.upper.begin(), r.upper.end(), std::greater<T>());
    // q1 = q3 and every value of a side is an outlier: both are values of the column then.
    if (!has_min) r.whisker_min = quartile_value<T>(r.q1);
    if (!has_max) r.whisker_max = quartile_value<T>(r.q3);
    return r;
}

template <typename T>
box_result<T> box_plot(std::vector<T>& x) {
    return box_plot(std::span<T>(x));
}

}  // namespace qel::dm::processor::accumulator
