// dm_edge_lookup: over ascending bin edges, the number of edges below a value (the index of the
// first edge not below it, as std::lower_bound finds it) or at or below it (std::upper_bound), in
// constant time whatever the spacing of the edges, for the histograms and the brush index.
//
// [first edge, last edge] is cut into equal cells, and each edge's cell is computed with the same
// arithmetic as a value's: a subtraction, a multiplication by a positive number and a clamp, all
// monotonic, so every edge of a lower cell is below the value and every edge of a higher cell
// above it. Only the edges of the value's own cell are compared: with about 16 cells an edge
// (256 to 65,536 cells) usually none, and more than 8 by a binary search of that cell alone. No
// branch depends on the value's cell, as the data decides it. Edges whose span is not a positive
// finite number (one edge, all equal, an infinite or NaN edge) are searched by binary search.
//
// The edges are not copied: they must outlive the lookup and not change. Values must not be NaN.
//
// Thread safety: read only after construction.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::dm::processor::accumulator {

class dm_edge_lookup {
  public:
    explicit dm_edge_lookup(const std::vector<double>& edges)
        : m_edges(edges.data()), m_count(edges.size()) {
        if (m_count < 2 || m_count >= (size_t{1} << 31)) return;
        const size_t cells = std::clamp<size_t>(m_count * 16, 256, 65536);
        const double scale = static_cast<double>(cells) / (edges.back() - edges.front());
        if (!std::isfinite(scale) || !(scale > 0)) return;
        m_front = edges.front();
        m_scale = scale;
        m_last_cell = static_cast<double>(cells - 1);
        m_below.assign(cells + 1, 0);
        for (double e : edges) ++m_below[cell_of(e) + 1];
        for (size_t c = 1; c <= cells; ++c) m_below[c] += m_below[c - 1];
    }

    // The number of edges below v.
    size_t below(double v) const {
        return find(v, [](double edge, double x) { return edge < x; });
    }
    // The number of edges at or below v.
    size_t at_or_below(double v) const {
        return find(v, [](double edge, double x) { return edge <= x; });
    }

  private:
    size_t cell_of(double v) const {
        double t = (v - m_front) * m_scale;
        t = t < m_last_cell ? t : m_last_cell;
#if defined(__SSE2__)
        t = _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(t), _mm_set_sd(0.0)));
#else
        t = t > 0.0 ? t : 0.0;
#endif
        // Through a signed integer: the conversion to an unsigned one takes a branch.
        return static_cast<size_t>(static_cast<int64_t>(t));
    }

    // The end of the prefix of edges [lo, hi) with counted(e, v), by binary search.
    template <class Counted>
    static size_t search(const double* e, size_t lo, size_t hi, double v, Counted counted) {
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (counted(e[mid], v)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // The number of edges e with counted(e, v), which holds for a prefix of the edges.
    template <class Counted>
    size_t find(double v, Counted counted) const {
        const double* e = m_edges;
        if (m_scale == 0) return search(e, 0, m_count, v, counted);
        const size_t cell = cell_of(v);
        const size_t first = m_below[cell];
        const size_t end = m_below[cell + 1];
        // A value above the last edge is in the last cell, which holds the last edge: edges[first]
        // exists.
        size_t k = first + (counted(e[first], v) ? 1 : 0);
        if (end - first > 1) [[unlikely]] {
            if (end - first > 8) return search(e, first, end, v, counted);
            while (k < end && counted(e[k], v)) ++k;
        }
        return k;
    }

    const double* m_edges;
    size_t m_count;
    double m_front = 0;
    double m_scale = 0;  // 0: binary search
    double m_last_cell = 0;
    // m_below[c]: the number of edges whose cell is below c (m_below.back(): every edge).
    std::vector<uint32_t> m_below;
};

}  // namespace qel::dm::processor::accumulator
