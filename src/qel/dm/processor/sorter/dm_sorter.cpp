// The sorter.
//
// The order to produce is that of the chunked merge sort described in dm_sorter.h. Each key's
// values are read once, through bulk reads, into typed arrays indexed by input position (integers
// with presence flags, reals with presence flags, category ranks). Then:
//
// - no NaN among the real keys: the keys form a consistent order, under which the merge sort (ties
//   taking the second run first) yields the rows by the keys with tied rows in descending input
//   position, whatever the chunking. Each key is encoded into an unsigned integer that orders like
//   the key (missing values last), the encodings are packed into 64-bit words, and a stable LSD
//   radix sort over the input in descending position gives that order.
// - a NaN is present: the chunking and merging are carried out step by step, comparing on the
//   arrays with the rules of compare().
//
// A key whose column type cannot be prepared or is not sortable fails only when a comparison
// reaches it, which happens exactly when two rows tie on every key before it. When reading the
// values fails (a damaged file), everything is done again with compare() on the tables, so the
// failure is the one the plain procedure raises.
#include "qel/dm/processor/sorter/dm_sorter.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "qel/dm/platform/dm_memory.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::sorter {

namespace {

constexpr size_t batch_rows = 256;
// A batch of positions is read as one run when its span is at most this many rows.
constexpr size_t run_span_max = 4096;

// Vectors whose resize leaves new elements uninitialised: the large arrays here are written
// completely before they are read, and zero-filling them would cost as much as filling them.
// Their memory asks for huge pages, since filling fresh pages is much of a sort's cost.
template <class T>
struct uninit_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninit_allocator<U>;
    };
    uninit_allocator() = default;
    template <class U>
    uninit_allocator(const uninit_allocator<U>&) noexcept {}
    T* allocate(size_t n) {
        T* p = std::allocator<T>::allocate(n);
        platform::advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
template <class T>
using raw_vector = std::vector<T, uninit_allocator<T>>;

// One key's values, indexed by input position.
struct key_values {
    int type = 0;  // int_t, double_t or category_t
    bool descending = false;
    raw_vector<int64_t> ints;
    raw_vector<double> reals;
    raw_vector<uint8_t> present;
    raw_vector<uint32_t> ranks;
    std::vector<uint32_t> rank_of_id;  // dense rank table; ids outside it have rank 0
};

// The keys as prepared on the calling thread.
struct prepared_keys {
    std::vector<key_values> values;  // keys [0, usable)
    size_t usable = 0;               // keys before the first one that cannot compare
};

// Decides, for one key, +1 / -1 / 0 as compare() does, from the arrays.
inline int compare_values(const key_values& k, size_t a, size_t b) {
    switch (k.type) {
        case table::int_t: {
            const bool ha = k.present[a], hb = k.present[b];
            if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
            const int64_t va = k.ints[a], vb = k.ints[b];
            if (va == vb) return 0;
            return (k.descending ? va > vb : va < vb) ? 1 : -1;
        }
        case table::double_t: {
            const bool ha = k.present[a], hb = k.present[b];
            if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
            const double va = k.reals[a], vb = k.reals[b];
            if (va == vb) return 0;
            return (k.descending ? vb < va : vb > va) ? 1 : -1;
        }
        default: {
            const uint32_t ra = k.ranks[a], rb = k.ranks[b];
            return ra < rb ? 1 : (ra > rb ? -1 : 0);
        }
    }
}

// ---- the chunked merge sort -------------------------------------------------------------------

// cmp(a, b) on input positions: > 0 when a goes first; ties and < 0 take b.
using comparer = std::function<int(uint32_t, uint32_t)>;

void merge_runs(const uint32_t* f, size_t nf, const uint32_t* s, size_t ns, uint32_t* out,
                const comparer& cmp) {
    size_t i = 0, j = 0;
    while (i < nf && j < ns) {
        if (cmp(f[i], s[j]) > 0) {
            *out++ = f[i++];
        } else {
            *out++ = s[j++];
        }
    }
    while (i < nf) *out++ = f[i++];
    while (j < ns) *out++ = s[j++];
}

// Top-down merge sort of a[0..m) (tmp of the same size).
void merge_sort(uint32_t* a, uint32_t* tmp, size_t m, const comparer& cmp) {
    if (m < 2) return;
    const size_t h = m / 2;
    merge_sort(a, tmp, h, cmp);
    merge_sort(a + h, tmp + h, m - h, cmp);
    merge_runs(a, h, a + h, m - h, tmp, cmp);
    std::memcpy(a, tmp, m * sizeof(uint32_t));
}

struct chunk {
    size_t begin, end;
};

void split_chunks(size_t begin, size_t end, size_t p, std::vector<chunk>& out) {
    const size_t m = end - begin;
    if (m == 1 || p <= 1) {
        out.push_back({begin, end});
        return;
    }
    split_chunks(begin, begin + m / 2, p / 2, out);
    split_chunks(begin + m / 2, end, p / 2, out);
}

// Merges chunks [lo, hi) of a (laid out contiguously) into out.
void merge_chunks(const std::vector<uint32_t>& a, const std::vector<chunk>& chunks, size_t lo,
                  size_t hi, std::vector<uint32_t>& out, const comparer& cmp) {
    const size_t c = hi - lo;
    if (c == 1) {
        out.assign(a.begin() + chunks[lo].begin, a.begin() + chunks[lo].end);
        return;
    }
    std::vector<uint32_t> first, second;
    if (c == 2) {
        first.assign(a.begin() + chunks[lo].begin, a.begin() + chunks[lo].end);
        second.assign(a.begin() + chunks[lo + 1].begin, a.begin() + chunks[lo + 1].end);
    } else {
        merge_chunks(a, chunks, lo, lo + c / 2, first, cmp);
        merge_chunks(a, chunks, lo + c / 2, hi, second, cmp);
    }
    out.resize(first.size() + second.size());
    merge_runs(first.data(), first.size(), second.data(), second.size(), out.data(), cmp);
}

// The plain procedure over input positions 0..m-1: chunks sorted on p threads, then merged on
// the calling thread. make_comparer(thread table) gives each thread its comparison.
void chunked_merge_sort(size_t m, size_t p, const dm_table_opener& open, table::dm_table& own_table,
                        const std::function<comparer(table::dm_table&)>& make_comparer,
                        std::vector<uint32_t>& order) {
    std::vector<uint32_t> a(m);
    for (size_t i = 0; i < m; ++i) a[i] = static_cast<uint32_t>(i);
    std::vector<chunk> chunks;
    split_chunks(0, m, p, chunks);

    std::mutex failure_lock;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const long chunk_count = static_cast<long>(chunks.size());
#pragma omp parallel for schedule(static) num_threads(static_cast <int>(p))
    for (long c = 0; c < chunk_count; ++c) {
        if (failed.load()) continue;
        try {
            std::unique_ptr<table::dm_table> table = open();
            const chunk& ch = chunks[static_cast<size_t>(c)];
            const size_t n = ch.end - ch.begin;
            if (n != 1) {
                const comparer cmp = make_comparer(*table);
                std::vector<uint32_t> tmp(n);
                merge_sort(a.data() + ch.begin, tmp.data(), n, cmp);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    }
    if (failure) std::rethrow_exception(failure);
    merge_chunks(a, chunks, 0, chunks.size(), order, make_comparer(own_table));
}

// ---- reading the keys -------------------------------------------------------------------------

struct read_buffers {
    int64_t ints[run_span_max];
    double reals[run_span_max];
    int32_t ids[run_span_max];
    uint8_t present[run_span_max];
};

// Reads key k's values of the input positions [begin, end) of rows.
void read_key(table::dm_table& table, size_t column, key_values& k, const size_t* rows,
              size_t begin, size_t end, read_buffers& buf) {
    for (size_t b = begin; b < end; b += batch_rows) {
        const size_t n = std::min(batch_rows, end - b);
        const size_t* p = rows + b;
        size_t lo = p[0], hi = p[0];
        bool ascending_run = true;  // p is p[0], p[0] + 1, ...
        for (size_t j = 1; j < n; ++j) {
            lo = std::min(lo, p[j]);
            hi = std::max(hi, p[j]);
            ascending_run &= p[j] == p[0] + j;
        }
        const size_t span = hi - lo + 1;
        if (ascending_run && k.type != table::category_t) {
            // Straight into the key's arrays.
            if (k.type == table::int_t) {
                table.read_int64_run(column, lo, n, &k.ints[b], &k.present[b]);
            } else {
                table.read_double_run(column, lo, n, &k.reals[b], &k.present[b]);
            }
            continue;
        }
        if (span <= run_span_max) {
            switch (k.type) {
                case table::int_t:
                    table.read_int64_run(column, lo, span, buf.ints, buf.present);
                    for (size_t j = 0; j < n; ++j) {
                        k.ints[b + j] = buf.ints[p[j] - lo];
                        k.present[b + j] = buf.present[p[j] - lo];
                    }
                    break;
                case table::double_t:
                    table.read_double_run(column, lo, span, buf.reals, buf.present);
                    for (size_t j = 0; j < n; ++j) {
                        k.reals[b + j] = buf.reals[p[j] - lo];
                        k.present[b + j] = buf.present[p[j] - lo];
                    }
                    break;
                default: {
                    table.read_category_id_run(column, lo, span, buf.ids);
                    const size_t nr = k.rank_of_id.size();
                    for (size_t j = 0; j < n; ++j) {
                        const int32_t id = buf.ids[p[j] - lo];
                        k.ranks[b + j] = id >= 0 && static_cast<size_t>(id) < nr
                                             ? k.rank_of_id[static_cast<size_t>(id)]
                                             : 0;
                    }
                    break;
                }
            }
            continue;
        }
        // Scattered positions: one list read.
        switch (k.type) {
            case table::int_t:
                table.read_int64_at(column, p, n, &k.ints[b], &k.present[b]);
                break;
            case table::double_t:
                table.read_double_at(column, p, n, &k.reals[b], &k.present[b]);
                break;
            default: {
                table.read_category_id_at(column, p, n, buf.ids);
                const size_t nr = k.rank_of_id.size();
                for (size_t j = 0; j < n; ++j) {
                    const int32_t id = buf.ids[j];
                    k.ranks[b + j] = id >= 0 && static_cast<size_t>(id) < nr
                                         ? k.rank_of_id[static_cast<size_t>(id)]
                                         : 0;
                }
                break;
            }
        }
    }
}

// ---- the direct sort --------------------------------------------------------------------------

constexpr uint64_t missing_code = std::numeric_limits<uint64_t>::max();

// The key's value at i as an unsigned integer ordering like the key (missing values last).
// The encodings of one integer or real value (present), ordering like the key.
inline uint64_t encode_int(int64_t v, bool descending) {
    const uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
    return descending ? ~u : u;
}
inline uint64_t encode_real(double v, bool descending) {
    if (v == 0) v = 0;  // -0 equals +0
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    const uint64_t u = (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
    return descending ? ~u : u;
}

inline uint64_t encode(const key_values& k, size_t i) {
    switch (k.type) {
        case table::int_t:
            return k.present[i] ? encode_int(k.ints[i], k.descending) : missing_code;
        case table::double_t:
            return k.present[i] ? encode_real(k.reals[i], k.descending) : missing_code;
        default:
            return k.ranks[i];
    }
}

// encode() of the first n values, one loop per type; true when a present real is a NaN.
bool encode_all(const key_values& k, size_t n, uint64_t* out) {
    bool nan = false;
    switch (k.type) {
        case table::int_t:
            for (size_t i = 0; i < n; ++i) {
                out[i] = k.present[i] ? encode_int(k.ints[i], k.descending) : missing_code;
            }
            break;
        case table::double_t:
            for (size_t i = 0; i < n; ++i) {
                out[i] = k.present[i] ? encode_real(k.reals[i], k.descending) : missing_code;
                nan |= k.present[i] && std::isnan(k.reals[i]);
            }
            break;
        default:
            for (size_t i = 0; i < n; ++i) out[i] = k.ranks[i];
            break;
    }
    return nan;
}

// The encoding of key k at i, relative to the key's smallest present encoding; missing values
// take hi (the value after the largest present one, see direct_sort).
inline uint64_t relative(const key_values& k, size_t i, uint64_t lo, uint64_t hi) {
    const uint64_t e = encode(k, i);
    return (e == missing_code ? hi : e) - lo;
}

struct element {
    uint64_t key;
    uint64_t pos;
};

// Keys [k_begin, k_end) of input position pos, relative to their ranges and packed into one word,
// the first key in the highest bits (their widths must add up to 64 bits or fewer).
inline uint64_t packed_key(const prepared_keys& keys, size_t k_begin, size_t k_end,
                           const std::vector<uint64_t>& lo, const std::vector<uint64_t>& hi,
                           const std::vector<unsigned>& width, size_t pos) {
    uint64_t key = 0;
    for (size_t k = k_begin; k < k_end; ++k) {
        if (width[k] == 0) continue;
        key = (width[k] == 64 ? 0 : key << width[k]) | relative(keys.values[k], pos, lo[k], hi[k]);
    }
    return key;
}

// Stable LSD radix sort of a[0..m) by the bits [shift0, shift0 + bits) of key_of(e), one byte at a
// time, skipping the bytes that are the same in every element. The result ends in a.
template <class E, class KeyOf>
void radix_sort(raw_vector<E>& a, unsigned shift0, unsigned bits, KeyOf key_of) {
    const size_t m = a.size();
    const unsigned digits = (bits + 7) / 8;
    if (m < 2 || digits == 0) return;
    std::vector<size_t> counts(size_t{digits} * 256, 0);
    for (const E& e : a) {
        const uint64_t k = key_of(e) >> shift0;
        for (unsigned d = 0; d < digits; ++d) ++counts[d * 256 + ((k >> (8 * d)) & 0xff)];
    }
    raw_vector<E> tmp;
    for (unsigned d = 0; d < digits; ++d) {
        size_t* c = counts.data() + d * 256;
        if (*std::max_element(c, c + 256) == m) continue;  // every key has the same byte
        if (tmp.empty()) tmp.resize(m);
        size_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            const size_t n = c[v];
            c[v] = sum;
            sum += n;
        }
        const unsigned shift = shift0 + 8 * d;
        for (const E& e : a) tmp[c[(key_of(e) >> shift) & 0xff]++] = e;
        a.swap(tmp);
    }
}

// The sorted rows when every usable key fits one 64-bit word together with the row numbers:
// (key << row_bits) | row, radix sorted on the key bits; false when they do not fit.
bool packed_sort(const prepared_keys& keys, const std::vector<uint64_t>& lo,
                 const std::vector<uint64_t>& hi, const std::vector<unsigned>& width,
                 std::vector<size_t>& rows) {
    const size_t m = rows.size();
    unsigned key_bits = 0;
    for (unsigned w : width) key_bits += w;
    const size_t max_row = *std::max_element(rows.begin(), rows.end());
    const unsigned row_bits = static_cast<unsigned>(std::bit_width(max_row));
    if (key_bits + row_bits > 64) return false;
    // Laid out in descending input position, so that the stable sort leaves tied rows in
    // descending position.
    raw_vector<uint64_t> a(m);
    const size_t kn = keys.usable;
    for (size_t j = 0; j < m; ++j) {
        const size_t i = m - 1 - j;
        const uint64_t key = packed_key(keys, 0, kn, lo, hi, width, i);
        a[j] = (row_bits == 64 ? 0 : key << row_bits) | rows[i];
    }
    radix_sort(a, row_bits, key_bits, [](uint64_t e) { return e; });
    const uint64_t row_mask = row_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << row_bits) - 1;
    for (size_t j = 0; j < m; ++j) rows[j] = static_cast<size_t>(a[j] & row_mask);
    return true;
}

// Orders input positions by the usable keys, ties in descending position. False when the keys
// cannot be encoded without collisions (the caller then takes the plain procedure). With
// rows_out, the sorted rows are written there directly when the keys and row numbers fit one
// word (sorted stays empty then).
// Per usable key: the smallest and largest encoding of a present value (missing values take the
// next value after the largest, so that the range stays that of the data) and the bits of that
// range. False when a present value is encoded like a missing one.
bool key_ranges(const prepared_keys& keys, size_t m, std::vector<uint64_t>& lo,
                std::vector<uint64_t>& hi, std::vector<unsigned>& width) {
    const size_t kn = keys.usable;
    lo.assign(kn, missing_code);
    hi.assign(kn, 0);
    width.assign(kn, 0);
    for (size_t k = 0; k < kn; ++k) {
        const key_values& kv = keys.values[k];
        bool collision = false, missing = false;
        for (size_t i = 0; i < m; ++i) {
            const uint64_t e = encode(kv, i);
            if (e == missing_code) {
                // A present value encoded like a missing one cannot be told apart.
                if (kv.type == table::category_t || kv.present[i]) collision = true;
                missing = true;
                continue;
            }
            lo[k] = std::min(lo[k], e);
            hi[k] = std::max(hi[k], e);
        }
        if (collision) return false;
        if (lo[k] > hi[k]) lo[k] = hi[k] = 0;  // no present value
        if (missing) ++hi[k];                  // the code of the missing values
        width[k] = static_cast<unsigned>(std::bit_width(hi[k] - lo[k]));
    }
    return true;
}

bool direct_sort(const prepared_keys& keys, size_t m, raw_vector<element>& a,
                 std::vector<size_t>* rows_out) {
    const size_t kn = keys.usable;
    std::vector<uint64_t> lo, hi;
    std::vector<unsigned> width;
    if (!key_ranges(keys, m, lo, hi, width)) return false;
    if (rows_out && !rows_out->empty() && packed_sort(keys, lo, hi, width, *rows_out)) return true;
    a.resize(m);
    for (size_t i = 0; i < m; ++i) a[i].pos = m - 1 - i;
    // Groups of keys packed into 64 bits, sorted from the least significant group.
    size_t k_end = kn;
    while (k_end > 0) {
        size_t k_begin = k_end;
        unsigned bits = 0;
        while (k_begin > 0) {
            const unsigned w = width[k_begin - 1];
            if (bits + w > 64 && k_begin != k_end) break;
            bits += w;
            --k_begin;
        }
        for (element& e : a) e.key = packed_key(keys, k_begin, k_end, lo, hi, width, e.pos);
        radix_sort(a, 0, bits, [](const element& e) { return e.key; });
        k_end = k_begin;
    }
    return true;
}

// Prepares the keys on the calling thread: column types and rank tables. The first key that
// cannot compare ends the usable keys; it fails when a comparison reaches it.
prepared_keys prepare_keys(const std::vector<dm_sort_condition*>& sorters,
                           table::dm_table& own_table) {
    prepared_keys keys;
    const size_t kn = sorters.size();
    keys.usable = kn;
    for (size_t k = 0; k < kn; ++k) {
        dm_sort_condition* s = sorters[k];
        key_values kv;
        try {
            kv.type = s->column_type_of(own_table);
            kv.descending = s->is_descending();
            if (kv.type == table::category_t) {
                const dm_category_rank_table* ranks = &s->rank_table(own_table);
                size_t dense = 0;
                for (const auto& [id, rank] : *ranks) {
                    if (id >= 0) dense = std::max(dense, static_cast<size_t>(id) + 1);
                }
                if (dense > (size_t{1} << 31)) throw std::exception();
                kv.rank_of_id.assign(dense, 0);
                for (const auto& [id, rank] : *ranks) {
                    if (id >= 0)
                        kv.rank_of_id[static_cast<size_t>(id)] = static_cast<uint32_t>(rank);
                }
            }
        } catch (...) {
            keys.usable = k;
            break;
        }
        if (kv.type != table::int_t && kv.type != table::double_t && kv.type != table::category_t) {
            keys.usable = k;
            break;
        }
        keys.values.push_back(std::move(kv));
    }
    return keys;
}

// Reads the usable keys' values at rows, in parallel over contiguous parts of the list. False
// when reading failed (or the list is too long for the sorter's 32-bit positions); has_nan tells
// whether a real key holds a NaN.
bool read_keys(const std::vector<dm_sort_condition*>& sorters, const std::vector<size_t>& rows,
               size_t thread_num, const dm_table_opener& open, prepared_keys& keys, bool& has_nan) {
    const size_t m = rows.size();
    has_nan = false;
    if (m > std::numeric_limits<uint32_t>::max()) return false;
    for (key_values& kv : keys.values) {
        if (kv.type == table::category_t) {
            kv.ranks.resize(m);
        } else {
            (kv.type == table::int_t ? (void)kv.ints.resize(m) : (void)kv.reals.resize(m));
            kv.present.resize(m);
        }
    }
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t t = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        const size_t begin = m * t / threads, end = m * (t + 1) / threads;
        try {
            std::unique_ptr<table::dm_table> table = open();
            auto buf = std::make_unique<read_buffers>();
            for (size_t k = 0; k < keys.usable && begin < end; ++k) {
                read_key(*table, sorters[k]->get_column_index(), keys.values[k], rows.data(), begin,
                         end, *buf);
            }
        } catch (...) {
            failed = true;
        }
    }
    if (failed.load()) return false;
    for (const key_values& kv : keys.values) {
        if (kv.type != table::double_t) continue;
        for (size_t i = 0; i < m && !has_nan; ++i)
            has_nan = kv.present[i] && std::isnan(kv.reals[i]);
    }
    return true;
}

// The keys sort_first() orders by without reading the whole list first.
constexpr size_t first_keys_max = 4;

// A row of sort_first(): its keys' encodings and its input position.
struct first_candidate {
    std::array<uint64_t, first_keys_max> enc{};  // unused keys stay 0
    size_t pos = 0;

    // True when a comes before b in sort()'s order: by the keys' encodings (missing values
    // last), tied rows in descending input position.
    static bool before(const first_candidate& a, const first_candidate& b) {
        for (size_t k = 0; k < first_keys_max; ++k) {
            if (a.enc[k] != b.enc[k]) return a.enc[k] < b.enc[k];
        }
        return a.pos > b.pos;
    }
};

}  // namespace

dm_sorter::dm_sorter(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_sorter::dm_sorter(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_sorter::~dm_sorter() = default;

dm_table_opener dm_sorter::opener() {
    return m_opener ? m_opener : open_proxy_table(m_proxy_id);
}

void dm_sorter::sort(const dm_sort_condition_list& sorters, std::vector<size_t>& rows) {
    std::vector<dm_sort_condition*> list;
    list.reserve(sorters.size());
    for (const auto& s : sorters) list.push_back(s.get());
    sort(list, rows);
}

void dm_sorter::sort(const std::vector<dm_sort_condition*>& sorters, std::vector<size_t>& rows) {
    DM_LOG(trace) << ">>>dm_sorter::sort(sorters.size()=" << sorters.size() << ")";
    const size_t thread_num = std::max<size_t>(1, get_thread_num());
    const size_t p = std::bit_floor(thread_num);
    const dm_table_opener open = opener();
    std::unique_ptr<table::dm_table> own_table = open();
    const size_t m = rows.size();
    if (m <= 1) {  // nothing is compared
        DM_LOG(trace) << "<<<dm_sorter::sort()";
        return;
    }
    // A copy of the input, made only when the result is not written in place.
    std::vector<size_t> input;

    prepared_keys keys = prepare_keys(sorters, *own_table);
    const size_t kn = sorters.size();
    bool has_nan = false;
    bool read_ok = read_keys(sorters, rows, thread_num, open, keys, has_nan);

    // The keys from the first one that cannot compare on, through the tables: the comparison
    // that reaches them raises that key's failure.
    auto remaining_keys = [&](table::dm_table& table, uint32_t a, uint32_t b) -> int {
        for (size_t k = keys.usable; k < kn; ++k) {
            const int64_t c = sorters[k]->compare(table, input[a], input[b]);
            if (c != 0) return static_cast<int>(c);
        }
        return 0;
    };

    std::vector<uint32_t> order;
    bool plain = !read_ok || has_nan;
    if (!plain) {
        raw_vector<element> sorted;
        // The packed form writes rows directly; it is used when no key can fail.
        std::vector<size_t>* direct_rows = keys.usable == kn ? &rows : nullptr;
        if (!direct_sort(keys, m, sorted, direct_rows)) {
            plain = true;
        } else if (direct_rows && sorted.empty()) {
            // rows holds the result.
        } else {
            input = rows;
            if (keys.usable < kn) {
                // A comparison reaches the next key exactly when two rows tie on every usable key;
                // such rows are neighbours in the sorted order.
                for (size_t j = 0; j + 1 < m && !plain; ++j) {
                    const size_t a = sorted[j].pos, b = sorted[j + 1].pos;
                    bool tie = true;
                    for (size_t k = 0; k < keys.usable && tie; ++k) {
                        tie = compare_values(keys.values[k], a, b) == 0;
                    }
                    if (tie) {
                        remaining_keys(*own_table, static_cast<uint32_t>(a),
                                       static_cast<uint32_t>(b));
                        plain = true;  // it did not fail after all
                    }
                }
            }
            if (!plain) {
                rows.clear();
                platform::reserve_with_huge_pages(rows, m);
                for (const element& e : sorted) rows.push_back(input[e.pos]);
            }
        }
    }
    if (plain && input.empty()) input = rows;
    if (plain && read_ok) {
        chunked_merge_sort(
            m, p, open, *own_table,
            [&](table::dm_table& table) -> comparer {
                table::dm_table* t = &table;
                return [&keys, &remaining_keys, t, kn](uint32_t a, uint32_t b) -> int {
                    for (size_t k = 0; k < keys.usable; ++k) {
                        const int c = compare_values(keys.values[k], a, b);
                        if (c != 0) return c;
                    }
                    return keys.usable < kn ? remaining_keys(*t, a, b) : 0;
                };
            },
            order);
    } else if (plain) {
        // Reading failed somewhere: the plain procedure on the tables.
        chunked_merge_sort(
            m, p, open, *own_table,
            [&](table::dm_table& table) -> comparer {
                table::dm_table* t = &table;
                return [&sorters, &input, t](uint32_t a, uint32_t b) -> int {
                    for (dm_sort_condition* s : sorters) {
                        const int64_t c = s->compare(*t, input[a], input[b]);
                        if (c != 0) return static_cast<int>(c);
                    }
                    return 0;
                };
            },
            order);
    }
    if (plain) {
        rows.clear();
        platform::reserve_with_huge_pages(rows, m);
        for (uint32_t i : order) rows.push_back(input[i]);
    }
    DM_LOG(trace) << "<<<dm_sorter::sort()";
}

void dm_sorter::sort_first(const dm_sort_condition_list& sorters, const std::vector<size_t>& rows,
                           size_t count, std::vector<size_t>& out) {
    std::vector<dm_sort_condition*> list;
    list.reserve(sorters.size());
    for (const auto& s : sorters) list.push_back(s.get());
    sort_first(list, rows, count, out);
}

void dm_sorter::sort_first(const std::vector<dm_sort_condition*>& sorters,
                           const std::vector<size_t>& rows, size_t count,
                           std::vector<size_t>& out) {
    DM_LOG(trace) << ">>>dm_sorter::sort_first(sorters.size()=" << sorters.size()
                  << " count=" << count << ")";
    const size_t m = rows.size();
    count = std::min(count, m);
    out.clear();
    const auto whole = [&] {
        std::vector<size_t> all = rows;
        sort(sorters, all);
        out.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    };
    if (m <= 1) {  // nothing is compared
        out.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
        return;
    }
    const dm_table_opener open = opener();
    std::unique_ptr<table::dm_table> own_table = open();
    prepared_keys keys = prepare_keys(sorters, *own_table);
    // Ordering a large share of the list one by one costs more than the radix sort.
    if (keys.usable < sorters.size() || count > m / 4) return whole();
    if (count == 0) return;
    const size_t kn = keys.usable;
    if (kn > first_keys_max || m > std::numeric_limits<uint32_t>::max()) return whole();
    const size_t thread_num = std::max<size_t>(1, get_thread_num());

    // Each thread reads its part of the list a batch at a time and keeps the first count rows
    // of its part in a heap whose top is the last of them; only rows that come before that top
    // enter. The parts' rows are then ordered together. A NaN, a present value that encodes
    // like a missing one, or a failed read sends the whole list to sort(), which raises the
    // failure or orders NaN step by step.
    std::vector<std::vector<first_candidate>> heaps(thread_num);
    std::atomic<bool> give_up{false};
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t t = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        const size_t begin = m * t / threads, end = m * (t + 1) / threads;
        std::vector<first_candidate>& heap = heaps[t];
        try {
            std::unique_ptr<table::dm_table> table = open();
            auto buf = std::make_unique<read_buffers>();
            std::vector<key_values> batch(kn);
            for (size_t k = 0; k < kn; ++k) {
                batch[k].type = keys.values[k].type;
                batch[k].descending = keys.values[k].descending;
                batch[k].rank_of_id = keys.values[k].rank_of_id;
                batch[k].ints.resize(batch_rows);
                batch[k].reals.resize(batch_rows);
                batch[k].present.resize(batch_rows);
                batch[k].ranks.resize(batch_rows);
            }
            heap.reserve(count);
            uint64_t first_codes[batch_rows];
            uint32_t candidate_rows[batch_rows];
            for (size_t b = begin; b < end && !give_up.load(std::memory_order_relaxed);
                 b += batch_rows) {
                const size_t n = std::min(batch_rows, end - b);
                for (size_t k = 0; k < kn; ++k) {
                    read_key(*table, sorters[k]->get_column_index(), batch[k], rows.data() + b, 0,
                             n, *buf);
                }
                // A NaN anywhere sends the list to sort(); checked for the whole batch, since
                // most rows leave after their first key (the first key's NaN are found while its
                // codes are made, below).
                for (size_t k = 1; k < kn; ++k) {
                    const key_values& kv = batch[k];
                    if (kv.type != table::double_t) continue;
                    bool nan = false;
                    for (size_t j = 0; j < n; ++j) nan |= kv.present[j] && std::isnan(kv.reals[j]);
                    if (nan) give_up = true;
                }
                // Once the heap is full, a row whose first key comes after the last kept
                // row's cannot come before it (and a present value encoded as missing is a
                // NaN, seen above): the batch's first keys are encoded together and only the
                // rows at or before that key go on.
                size_t candidates = n;
                if (encode_all(batch[0], n, first_codes)) give_up = true;
                if (heap.size() == count) {
                    const uint64_t last = heap.front().enc[0];
                    candidates = 0;
                    for (size_t j = 0; j < n; ++j) {
                        candidate_rows[candidates] = static_cast<uint32_t>(j);
                        candidates += first_codes[j] <= last;
                    }
                } else {
                    for (size_t j = 0; j < n; ++j) candidate_rows[j] = static_cast<uint32_t>(j);
                }
                for (size_t ci = 0; ci < candidates; ++ci) {
                    const size_t j = candidate_rows[ci];
                    first_candidate c;
                    c.pos = b + j;
                    for (size_t k = 0; k < kn; ++k) {
                        const key_values& kv = batch[k];
                        if (kv.type == table::double_t && kv.present[j] &&
                            std::isnan(kv.reals[j])) {
                            give_up = true;
                        }
                        c.enc[k] = encode(kv, j);
                        if (c.enc[k] == missing_code &&
                            (kv.type == table::category_t || kv.present[j])) {
                            give_up = true;
                        }
                    }
                    if (heap.size() < count) {
                        heap.push_back(c);
                        std::push_heap(heap.begin(), heap.end(), first_candidate::before);
                    } else if (first_candidate::before(c, heap.front())) {
                        std::pop_heap(heap.begin(), heap.end(), first_candidate::before);
                        heap.back() = c;
                        std::push_heap(heap.begin(), heap.end(), first_candidate::before);
                    }
                }
            }
        } catch (...) {
            give_up = true;
        }
    }
    if (give_up.load()) return whole();
    std::vector<first_candidate> first;
    for (const auto& heap : heaps) first.insert(first.end(), heap.begin(), heap.end());
    std::sort(first.begin(), first.end(), first_candidate::before);
    out.reserve(count);
    for (size_t j = 0; j < count; ++j) out.push_back(rows[first[j].pos]);
    DM_LOG(trace) << "<<<dm_sorter::sort_first()";
}

void dm_sorter::sort_window(const dm_sort_condition_list& sorters, const std::vector<size_t>& rows,
                            size_t start, size_t count, std::vector<size_t>& out) {
    std::vector<dm_sort_condition*> list;
    list.reserve(sorters.size());
    for (const auto& s : sorters) list.push_back(s.get());
    sort_window(list, rows, start, count, out);
}

void dm_sorter::sort_window(const std::vector<dm_sort_condition*>& sorters,
                            const std::vector<size_t>& rows, size_t start, size_t count,
                            std::vector<size_t>& out) {
    DM_LOG(trace) << ">>>dm_sorter::sort_window(sorters.size()=" << sorters.size()
                  << " start=" << start << " count=" << count << ")";
    const size_t m = rows.size();
    out.clear();
    start = std::min(start, m);
    count = std::min(count, m - start);
    const auto whole = [&] {
        std::vector<size_t> all = rows;
        sort(sorters, all);
        out.assign(all.begin() + static_cast<std::ptrdiff_t>(start),
                   all.begin() + static_cast<std::ptrdiff_t>(start + count));
    };
    if (m <= 1) {  // nothing is compared
        out.assign(rows.begin() + static_cast<std::ptrdiff_t>(start),
                   rows.begin() + static_cast<std::ptrdiff_t>(start + count));
        return;
    }
    const dm_table_opener open = opener();
    std::unique_ptr<table::dm_table> own_table = open();
    prepared_keys keys = prepare_keys(sorters, *own_table);
    if (keys.usable < sorters.size()) return whole();
    const size_t thread_num = std::max<size_t>(1, get_thread_num());
    bool has_nan = false;
    if (!read_keys(sorters, rows, thread_num, open, keys, has_nan) || has_nan) return whole();
    std::vector<uint64_t> lo, hi;
    std::vector<unsigned> width;
    if (!key_ranges(keys, m, lo, hi, width)) return whole();
    unsigned bits = 0;
    for (unsigned w : width) bits += w;
    if (bits > 64) return whole();
    if (count == 0) return;

    // The keys packed into one word, the first key in the highest bits; ties in descending input
    // position, as sort() orders them.
    raw_vector<element> a(m);
#pragma omp parallel for schedule(static) num_threads(static_cast <int>(thread_num))
    for (long i = 0; i < static_cast<long>(m); ++i) {
        const size_t pos = static_cast<size_t>(i);
        a[pos] = element{packed_key(keys, 0, keys.usable, lo, hi, width, pos), pos};
    }
    const auto before = [](const element& x, const element& y) {
        return x.key != y.key ? x.key < y.key : x.pos > y.pos;
    };
    const auto first = a.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    std::nth_element(a.begin(), first, a.end(), before);
    if (last != a.end()) std::nth_element(first + 1, last, a.end(), before);
    std::sort(first, last, before);
    out.reserve(count);
    for (auto it = first; it != last; ++it) out.push_back(rows[it->pos]);
    DM_LOG(trace) << "<<<dm_sorter::sort_window()";
}

}  // namespace qel::dm::processor::sorter
