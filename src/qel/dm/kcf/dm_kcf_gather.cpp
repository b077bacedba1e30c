/*
 * Copies one column out of fixed-stride records into a plain array and checks the cells in the
 * same pass. With SSE2, a vector loop handles whole blocks of rows and tallies missing or bad
 * cells per lane; the lanes are then folded into one result. A scalar loop continues from the same
 * row index for the rest, and does all the work where SSE2 is absent. Both loops must therefore
 * apply the same rule, or the result would depend on the row count. The caller provides rows
 * readable records and room for rows cells in out; zero rows give 0 missing, or true for ids.
 */
#include "qel/dm/kcf/dm_kcf_gather.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qel/dm/kcf/dm_kcf_format.h"

namespace qel::dm::kcf {

namespace {

template <typename T>
inline T load(const char* p) {
    // A record of one integer and one real is 12 bytes long, so cells fall on any address; memcpy
    // reads them without the alignment and aliasing demands of a pointer cast.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// Four strided 32-bit cells in one register.
inline __m128i load4_int32(const char* p, uint64_t stride) {
    const __m128i a = _mm_cvtsi32_si128(load<int32_t>(p));
    const __m128i b = _mm_cvtsi32_si128(load<int32_t>(p + stride));
    const __m128i c = _mm_cvtsi32_si128(load<int32_t>(p + 2 * stride));
    const __m128i d = _mm_cvtsi32_si128(load<int32_t>(p + 3 * stride));
    // The inner unpacks give a b 0 0 and c d 0 0; joining their low halves gives a b c d, so a
    // store keeps the row order.
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
}

inline int64_t lane_sum_32(__m128i v) {
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    // The first operand is widened, so the whole sum runs in 64 bits; four large lane counts could
    // overflow 32.
    return int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}
#endif

}  // namespace

size_t gather_int32(const char* p, uint64_t stride, size_t rows, int32_t* out) {
    size_t missing = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i marker = _mm_set1_epi32(kcf_missing_int);
    // In this branch p stays at the first cell and offsets come from i; the strided loops below
    // advance p together with i instead.
    if (stride == sizeof(int32_t)) {
        // One pass: load, store and count, eight cells at a time.
        __m128i count = _mm_setzero_si128();
        for (; i + 8 <= rows; i += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), b);
            // An equal lane compares to -1, so subtracting the mask adds one to that lane's count.
            count = _mm_sub_epi32(count, _mm_cmpeq_epi32(a, marker));
            count = _mm_sub_epi32(count, _mm_cmpeq_epi32(b, marker));
        }
        missing = static_cast<size_t>(lane_sum_32(count));
        // At most seven cells are left here; with 11 rows the block loop takes 0 to 7 and this one
        // 8 to 10.
        for (; i < rows; ++i) {
            out[i] = load<int32_t>(p + 4 * i);
            missing += is_kcf_missing_int(out[i]);
        }
        return missing;
    }
    // Per-lane counts stay far below 2^31: a run has fewer than 2^33 rows.
    __m128i count = _mm_setzero_si128();
    for (; i + 4 <= rows; i += 4, p += 4 * stride) {
        const __m128i v = load4_int32(p, stride);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        count = _mm_sub_epi32(count, _mm_cmpeq_epi32(v, marker));
    }
    missing = static_cast<size_t>(lane_sum_32(count));
#endif
    // p already points at row i, because the block loop moved it by four strides for every four
    // rows.
    for (; i < rows; ++i, p += stride) {
        out[i] = load<int32_t>(p);
        missing += is_kcf_missing_int(out[i]);
    }
    return missing;
}

size_t gather_double(const char* p, uint64_t stride, size_t rows, double* out) {
    size_t missing = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // is_kcf_missing_double, two lanes at a time.
    const __m128d magnitude =
        _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(kcf_double_magnitude_mask)));
    // Clearing the sign lets one compare match both infinities. A NaN equals nothing in this
    // compare, so it is copied but not counted.
    const __m128d infinity =
        _mm_castsi128_pd(_mm_set1_epi64x(static_cast<int64_t>(kcf_double_infinity_bits)));
    __m128i count = _mm_setzero_si128();
    if (stride == sizeof(double)) {
        // One pass: load, store and count, four cells at a time.
        for (; i + 4 <= rows; i += 4) {
            const __m128d x = _mm_loadu_pd(reinterpret_cast<const double*>(p + 8 * i));
            const __m128d y = _mm_loadu_pd(reinterpret_cast<const double*>(p + 8 * i + 16));
            _mm_storeu_pd(out + i, x);
            _mm_storeu_pd(out + i + 2, y);
            // The masks are 64 bits wide, so the counts must be kept in 64-bit lanes too.
            count = _mm_sub_epi64(
                count, _mm_castpd_si128(_mm_cmpeq_pd(_mm_and_pd(x, magnitude), infinity)));
            count = _mm_sub_epi64(
                count, _mm_castpd_si128(_mm_cmpeq_pd(_mm_and_pd(y, magnitude), infinity)));
        }
        int64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), count);
        missing = static_cast<size_t>(lanes[0] + lanes[1]);
        for (; i < rows; ++i) {
            out[i] = load<double>(p + 8 * i);
            missing += is_kcf_missing_double(out[i]);
        }
        return missing;
    }
    for (; i + 4 <= rows; i += 4, p += 4 * stride) {
        // Cells are not aligned: load through memcpy, never through a double pointer.
        const __m128d x = _mm_set_pd(load<double>(p + stride), load<double>(p));
        // _mm_set_pd takes the high lane first, hence the later row comes first in the call.
        const __m128d y = _mm_set_pd(load<double>(p + 3 * stride), load<double>(p + 2 * stride));
        _mm_storeu_pd(out + i, x);
        _mm_storeu_pd(out + i + 2, y);
        // An equal lane is all ones, -1 as an integer.
        count = _mm_sub_epi64(count,
                              _mm_castpd_si128(_mm_cmpeq_pd(_mm_and_pd(x, magnitude), infinity)));
        count = _mm_sub_epi64(count,
                              _mm_castpd_si128(_mm_cmpeq_pd(_mm_and_pd(y, magnitude), infinity)));
    }
    int64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), count);
    missing = static_cast<size_t>(lanes[0] + lanes[1]);
#endif
    for (; i < rows; ++i, p += stride) {
        out[i] = load<double>(p);
        missing += is_kcf_missing_double(out[i]);
    }
    return missing;
}

// There is no early exit: all rows are copied even after a bad id, so on false out still holds the
// bad ids.
bool gather_category_ids(const char* p, uint64_t stride, size_t rows, int32_t* out,
                         uint32_t limit) {
    bool bad = false;
    size_t i = 0;
#if defined(__SSE2__)
    // Signed compares only: an id is bad when 0 > id or id > limit - 1 (limit - 1 is -1 for an
    // empty dictionary, which makes every id bad).
    const __m128i zero = _mm_setzero_si128();
    // The subtraction is done in 64 bits, where limit 0 gives -1 and the largest limit, 2^31,
    // gives 2147483647, which still fits the lane.
    const __m128i last = _mm_set1_epi32(static_cast<int32_t>(static_cast<int64_t>(limit) - 1));
    __m128i flags = _mm_setzero_si128();
    const bool contiguous = stride == sizeof(int32_t);
    for (; i + 4 <= rows; i += 4, p += 4 * stride) {
        const __m128i v = contiguous ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                                     : load4_int32(p, stride);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        // With limit 3, last is 2: id 3 is caught by the second compare, id -1 by the first, and
        // ids 0 to 2 by neither. The flags only gather bits, so one bad lane is kept to the end.
        flags =
            _mm_or_si128(flags, _mm_or_si128(_mm_cmpgt_epi32(zero, v), _mm_cmpgt_epi32(v, last)));
    }
    bad = _mm_movemask_epi8(flags) != 0;
#endif
    for (; i < rows; ++i, p += stride) {
        out[i] = load<int32_t>(p);
        // As unsigned, a negative id is at least 2^31 and so never below the limit.
        bad |= static_cast<uint32_t>(out[i]) >= limit;
    }
    return !bad;
}

}  // namespace qel::dm::kcf
