// The filter engine.
//
// Each thread walks its block in runs of run_rows rows. A run keeps the rows still alive as a bit
// mask (one bit per row); the conditions are evaluated in list order, each deciding the alive
// rows only, so that a run keeps exactly the rows that the row-by-row evaluation (stop at the
// first false condition) keeps. A condition reads its column for the whole run with one bulk read
// into a buffer of the run that every condition on the same column shares; numeric conditions are
// decided for 64 rows at a time with vector compares, integers as 32-bit values (the integers of
// tables are 32-bit; -2147483648 is the missing value) against a range made exact for the
// condition's value, reals against bounds that leave missing cells and NaN out as the rules do.
// Text conditions on category columns decide once per dictionary entry, into a table indexed by
// category id shared by the threads (entries are decided on first sight of an alive row). A dm_or
// decides its children in order on the rows that no earlier child matched (no recursion: an
// explicit stack of open dm_or nodes). A range on an integer column right after another on the
// same column narrows that one. The kept rows' positions are written from the mask eight rows at a
// time, into a scratch list per thread, and the parts are then copied into the result; both come
// from the spare row buffers (dm_row_buffers.h) when one is large enough, since every fresh page
// costs the kernel a zeroing.
//
// Failures: whenever anything in the fast evaluation of a run would fail (a condition that fails
// on the rows it reaches, a bulk read that fails, an entry whose decision fails), the run is
// evaluated again row by row with matches(), which raises exactly where the row-by-row engine
// raises. A condition that fails therefore fails only when a row reaches it.
#include "qel/dm/processor/filter/dm_filter.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DM_FILTER_SSE2 1
#endif

#include "qel/dm/platform/dm_memory.h"
#include "qel/dm/processor/dm_row_buffers.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::filter {

namespace {

constexpr size_t run_rows = 256;
constexpr size_t run_words = run_rows / 64;

// One bit per row of a run, row i at bit i % 64 of word i / 64; bits beyond the run are 0.
using run_mask = std::array<uint64_t, run_words>;

constexpr int32_t missing_int = std::numeric_limits<int32_t>::min();
constexpr int32_t lowest_int = missing_int + 1;  // the smallest present integer
constexpr int32_t highest_int = std::numeric_limits<int32_t>::max();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Thrown inside the fast evaluation of a run to have the run evaluated row by row.
struct evaluate_by_rows {};

enum class node_kind {
    any_of,      // dm_or: the children in order
    never,       // matches no row, raises nothing
    by_rows,     // only the row-by-row evaluation knows (a failure, or an unprepared condition)
    int_range,   // int_t column: present and int_lo <= v <= int_hi
    int_ne,      // int_t column: present and v != int_lo
    real_range,  // double_t column: above real_lo and below real_hi (strict or not)
    real_ne,     // double_t column: present and !(v == real_lo)
    text,        // category_t column decided per dictionary entry
};

enum class text_op { eq, ne, contains, starts, ends, regex };

// How a column is read into the buffers of a run.
enum class column_read { int32, real, category };

// Entry decisions of a text condition: unknown until first seen.
enum : uint8_t { entry_unknown = 0, entry_false = 1, entry_true = 2, entry_fails = 3 };

struct plan_node {
    node_kind kind = node_kind::never;
    dm_filter_condition* condition = nullptr;
    size_t column = 0;
    size_t slot = 0;  // the run buffer of its column (numeric and text nodes)
    int32_t int_lo = 0;
    int32_t int_hi = 0;
    double real_lo = 0;
    double real_hi = 0;
    bool lo_strict = false;
    bool hi_strict = false;
    text_op top = text_op::eq;
    size_t entry_num = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> entries;
    size_t text_slot = 0;          // text: index of the per-thread copy of its decisions
    std::vector<size_t> children;  // any_of: plan nodes of the children, in order
};

struct column_slot {
    size_t column;
    column_read read;
};

// The conditions as plan nodes: roots in list order, dm_or children by index.
struct filter_plan {
    std::vector<plan_node> nodes;
    std::vector<size_t> roots;
    std::vector<column_slot> slots;
    size_t text_count = 0;
    size_t any_of_depth = 0;  // the deepest nesting of dm_or nodes
};

class plan_builder {
  public:
    explicit plan_builder(table::dm_table& table) : m_table(table) {}

    // Iterative: a dm_or's children are expanded from a work list, never by recursion.
    filter_plan build(const std::vector<dm_filter_condition*>& conditions) {
        filter_plan plan;
        struct pending {
            size_t node;
            size_t depth;
        };
        std::vector<pending> work;
        for (dm_filter_condition* c : conditions) {
            const size_t index = add(plan, c);
            if (plan.nodes[index].kind == node_kind::any_of) work.push_back({index, 1});
            // A range on the integer column of the condition just before narrows that one: both
            // decide every row they reach and raise nothing, so the rows kept are the same.
            if (!plan.roots.empty() && plan.nodes[index].kind == node_kind::int_range) {
                plan_node& last = plan.nodes[plan.roots.back()];
                const plan_node& next = plan.nodes[index];
                if (last.kind == node_kind::int_range && last.slot == next.slot) {
                    last.int_lo = std::max(last.int_lo, next.int_lo);
                    last.int_hi = std::min(last.int_hi, next.int_hi);
                    if (last.int_lo > last.int_hi) last.kind = node_kind::never;
                    continue;
                }
            }
            plan.roots.push_back(index);
        }
        while (!work.empty()) {
            const pending p = work.back();
            work.pop_back();
            plan.any_of_depth = std::max(plan.any_of_depth, p.depth);
            auto* any = static_cast<dm_or*>(plan.nodes[p.node].condition);
            for (const auto& child : any->get_conditions()) {
                const size_t index = add(plan, child.get());
                plan.nodes[p.node].children.push_back(index);
                if (plan.nodes[index].kind == node_kind::any_of) {
                    work.push_back({index, p.depth + 1});
                }
            }
        }
        return plan;
    }

  private:
    size_t add(filter_plan& plan, dm_filter_condition* c) {
        plan.nodes.emplace_back();
        const size_t index = plan.nodes.size() - 1;
        plan_node& node = plan.nodes.back();
        node.condition = c;
        if (dynamic_cast<dm_or*>(c) != nullptr) {
            node.kind = node_kind::any_of;
            return index;
        }
        classify(plan, node, *c);
        return index;
    }

    void classify(filter_plan& plan, plan_node& node, dm_filter_condition& c) {
        int type = 0;
        try {
            node.column = c.get_column_index();
            type = c.column_type_of(m_table);
        } catch (...) {
            // Raised again by the first row that reaches the condition.
            node.kind = node_kind::by_rows;
            return;
        }
        const int id = c.type_id();
        const int value_type = c.get_value_type();
        const bool number_value =
            value_type == DM_VALUE_TYPE_INT || value_type == DM_VALUE_TYPE_DOUBLE;
        const bool number_column = type == table::int_t || type == table::double_t;
        switch (id) {
            case 20:
            case 21:
                if (number_column) {
                    if (number_value) {
                        set_number(plan, node, c, type, id);
                    } else {
                        node.kind = node_kind::by_rows;  // fails on present cells
                    }
                } else if (type == table::category_t) {
                    if (value_type == DM_VALUE_TYPE_CATEGORY) {
                        set_text(plan, node, id == 20 ? text_op::eq : text_op::ne);
                    } else {
                        node.kind = node_kind::by_rows;  // fails
                    }
                } else {
                    node.kind = node_kind::never;
                }
                break;
            case 40:
            case 41:
            case 42:
            case 43:
                if (number_column) {
                    if (number_value) {
                        set_number(plan, node, c, type, id);
                    } else {
                        node.kind = node_kind::never;
                    }
                } else {
                    node.kind = node_kind::by_rows;  // fails
                }
                break;
            case 50:
                if (type == table::category_t) {
                    set_text(plan, node, text_op::contains);
                } else {
                    node.kind = node_kind::never;
                }
                break;
            case 30:
            case 31:
            case 32:
                if (type != table::category_t) {
                    node.kind = node_kind::by_rows;  // fails
                    break;
                }
                if (id == 30) {
                    try {
                        static_cast<dm_regex&>(c).pattern();
                    } catch (...) {
                        node.kind = node_kind::by_rows;  // the library's error, when reached
                        break;
                    }
                }
                set_text(plan, node,
                         id == 30 ? text_op::regex : (id == 31 ? text_op::starts : text_op::ends));
                break;
            default:
                node.kind = node_kind::by_rows;
                break;
        }
    }

    static size_t slot_of(filter_plan& plan, size_t column, column_read read) {
        for (size_t k = 0; k < plan.slots.size(); ++k) {
            if (plan.slots[k].column == column && plan.slots[k].read == read) return k;
        }
        plan.slots.push_back({column, read});
        return plan.slots.size() - 1;
    }

    // The number conditions (ids 20, 21, 40-43) on int_t and double_t columns.
    void set_number(filter_plan& plan, plan_node& node, dm_filter_condition& c, int type, int id) {
        const bool int_value = c.get_value_type() == DM_VALUE_TYPE_INT;
        if (type == table::int_t) {
            if (int_value) {
                set_int_by_int(node, id, c.get_ival());
            } else {
                set_int_by_real(node, id, c.get_dval());
            }
            if (node.kind != node_kind::never) {
                node.slot = slot_of(plan, node.column, column_read::int32);
            }
            return;
        }
        const double x = int_value ? static_cast<double>(c.get_ival()) : c.get_dval();
        set_real(node, id, x);
        if (node.kind != node_kind::never)
            node.slot = slot_of(plan, node.column, column_read::real);
    }

    // Present values of an int_t column lie in [lowest_int, highest_int]; -2147483648 is
    // missing. lo..hi is the set of present values that match, kept as a 64-bit range first.
    static void set_int_range(plan_node& node, int64_t lo, int64_t hi) {
        lo = std::max<int64_t>(lo, lowest_int);
        hi = std::min<int64_t>(hi, highest_int);
        if (lo > hi) {
            node.kind = node_kind::never;
            return;
        }
        node.kind = node_kind::int_range;
        node.int_lo = static_cast<int32_t>(lo);
        node.int_hi = static_cast<int32_t>(hi);
    }

    // v != x for present v: every present value when x is no present value.
    static void set_int_ne(plan_node& node, int64_t x) {
        if (x < lowest_int || x > highest_int) {
            set_int_range(node, lowest_int, highest_int);
            return;
        }
        node.kind = node_kind::int_ne;
        node.int_lo = static_cast<int32_t>(x);
    }

    // 64-bit comparison of v with x.
    static void set_int_by_int(plan_node& node, int id, int64_t x) {
        constexpr int64_t low = std::numeric_limits<int64_t>::min();
        constexpr int64_t high = std::numeric_limits<int64_t>::max();
        switch (id) {
            case 20:
                set_int_range(node, x, x);
                break;
            case 21:
                set_int_ne(node, x);
                break;
            case 40:  // v > x
                if (x >= highest_int) {
                    node.kind = node_kind::never;
                } else {
                    set_int_range(node, x + 1, high);
                }
                break;
            case 41:
                set_int_range(node, x, high);
                break;
            case 42:  // v < x
                if (x <= lowest_int) {
                    node.kind = node_kind::never;
                } else {
                    set_int_range(node, low, x - 1);
                }
                break;
            default:
                set_int_range(node, low, x);
                break;
        }
    }

    // v converted to double compared with x (every 32-bit v is exact as a double): the bounds
    // are whole numbers, clamped as doubles before they become integers.
    static void set_int_by_real(plan_node& node, int id, double x) {
        if (std::isnan(x)) {
            // Every comparison with NaN is false; "not equal" is true for every present value.
            if (id == 21) {
                set_int_range(node, lowest_int, highest_int);
            } else {
                node.kind = node_kind::never;
            }
            return;
        }
        const bool whole = std::floor(x) == x;
        auto clamped = [](double b) {
            return static_cast<int64_t>(
                std::clamp(b, double{missing_int}, double{highest_int} + 1));
        };
        const int64_t low = missing_int;
        const int64_t high = highest_int;
        switch (id) {
            case 20:
                if (whole) {
                    set_int_range(node, clamped(x), clamped(x));
                } else {
                    node.kind = node_kind::never;
                }
                break;
            case 21:
                if (whole && x >= lowest_int && x <= highest_int) {
                    set_int_ne(node, static_cast<int64_t>(x));
                } else {
                    set_int_range(node, lowest_int, highest_int);
                }
                break;
            case 40:  // v > x: v >= floor(x) + 1
                set_int_range(node, clamped(std::floor(x) + 1), high);
                break;
            case 41:  // v >= ceil(x)
                set_int_range(node, clamped(std::ceil(x)), high);
                break;
            case 42:  // v < x: v <= ceil(x) - 1
                set_int_range(node, low, clamped(std::ceil(x) - 1));
                break;
            default:  // v <= floor(x)
                set_int_range(node, low, clamped(std::floor(x)));
                break;
        }
    }

    // A double_t column: a missing cell holds +/-infinity, which the bounds leave out (a strict
    // bound at the infinity of its side), and NaN fails every ordered comparison.
    static void set_real(plan_node& node, int id, double x) {
        node.kind = node_kind::real_range;
        node.real_lo = -infinity;
        node.real_hi = infinity;
        node.lo_strict = true;
        node.hi_strict = true;
        switch (id) {
            case 20:
                if (std::isnan(x) || std::isinf(x)) {
                    node.kind = node_kind::never;  // only missing cells equal an infinity
                    return;
                }
                node.real_lo = x;
                node.real_hi = x;
                node.lo_strict = false;
                node.hi_strict = false;
                break;
            case 21:
                node.kind = node_kind::real_ne;
                node.real_lo = x;
                break;
            case 40:
                node.real_lo = x;
                break;
            case 41:
                node.real_lo = x;
                node.lo_strict = x == -infinity;  // -infinity itself is missing
                break;
            case 42:
                node.real_hi = x;
                break;
            default:
                node.real_hi = x;
                node.hi_strict = x == infinity;
                break;
        }
        if (node.kind == node_kind::real_range && (std::isnan(x) || node.real_lo > node.real_hi)) {
            node.kind = node_kind::never;
        }
    }

    void set_text(filter_plan& plan, plan_node& node, text_op op) {
        try {
            node.entry_num = m_table.get_category_num(node.column);
        } catch (...) {
            node.kind = node_kind::by_rows;
            return;
        }
        node.kind = node_kind::text;
        node.top = op;
        node.text_slot = plan.text_count++;
        node.slot = slot_of(plan, node.column, column_read::category);
        node.entries = std::make_unique<std::atomic<uint8_t>[]>(node.entry_num);
        for (size_t i = 0; i < node.entry_num; ++i) {
            node.entries[i].store(entry_unknown, std::memory_order_relaxed);
        }
    }

    table::dm_table& m_table;
};

// ---- mask kernels: 64 rows of a run buffer to 64 bits --------------------------------------

#if DM_FILTER_SSE2
// The sign bits of the four 32-bit lanes of a, b, c, d as 16 bits.
inline uint64_t lane_bits(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    return static_cast<uint16_t>(_mm_movemask_epi8(bytes));
}

inline __m128i load4(const int32_t* v) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
}
#endif

// Present v with lo <= v <= hi (lo > missing_int): (v - lo) <= (hi - lo) as unsigned numbers.
inline uint64_t int_range_bits(const int32_t* v, int32_t lo, int32_t hi) {
    const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
#if DM_FILTER_SSE2
    // Unsigned compare through the signed one, both sides shifted by 2^31.
    const __m128i vlo = _mm_set1_epi32(lo);
    const __m128i bias = _mm_set1_epi32(missing_int);
    const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(span ^ 0x80000000u));
    auto outside = [&](const int32_t* p) {
        return _mm_cmpgt_epi32(_mm_xor_si128(_mm_sub_epi32(load4(p), vlo), bias), limit);
    };
    uint64_t out = 0;
    for (size_t j = 0; j < 64; j += 16) {
        out |=
            lane_bits(outside(v + j), outside(v + j + 4), outside(v + j + 8), outside(v + j + 12))
            << j;
    }
    return ~out;
#else
    uint64_t out = 0;
    for (size_t j = 0; j < 64; ++j) {
        const uint32_t d = static_cast<uint32_t>(v[j]) - static_cast<uint32_t>(lo);
        out |= static_cast<uint64_t>(d <= span) << j;
    }
    return out;
#endif
}

// Present v with v != x.
inline uint64_t int_ne_bits(const int32_t* v, int32_t x) {
#if DM_FILTER_SSE2
    const __m128i vx = _mm_set1_epi32(x);
    const __m128i missing = _mm_set1_epi32(missing_int);
    auto outside = [&](const int32_t* p) {
        const __m128i a = load4(p);
        return _mm_or_si128(_mm_cmpeq_epi32(a, vx), _mm_cmpeq_epi32(a, missing));
    };
    uint64_t out = 0;
    for (size_t j = 0; j < 64; j += 16) {
        out |=
            lane_bits(outside(v + j), outside(v + j + 4), outside(v + j + 8), outside(v + j + 12))
            << j;
    }
    return ~out;
#else
    uint64_t out = 0;
    for (size_t j = 0; j < 64; ++j) {
        out |= static_cast<uint64_t>(v[j] != x && v[j] != missing_int) << j;
    }
    return out;
#endif
}

#if DM_FILTER_SSE2
// The compare masks of four pairs of doubles as 8 bits.
inline __m128i pair_lanes(__m128d a, __m128d b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), 0x88));
}

template <class Test>
inline uint64_t real_bits(const double* v, Test test) {
    uint64_t out = 0;
    for (size_t j = 0; j < 64; j += 16) {
        auto lanes = [&](size_t k) {
            return pair_lanes(test(_mm_loadu_pd(v + j + k)), test(_mm_loadu_pd(v + j + k + 2)));
        };
        out |= lane_bits(lanes(0), lanes(4), lanes(8), lanes(12)) << j;
    }
    return out;
}
#endif

// lo < v (or <=) and v < hi (or <=); NaN fails both.
template <bool LoStrict, bool HiStrict>
inline uint64_t real_range_bits(const double* v, double lo, double hi) {
#if DM_FILTER_SSE2
    const __m128d vlo = _mm_set1_pd(lo);
    const __m128d vhi = _mm_set1_pd(hi);
    return real_bits(v, [&](__m128d a) {
        const __m128d above = LoStrict ? _mm_cmpgt_pd(a, vlo) : _mm_cmpge_pd(a, vlo);
        const __m128d below = HiStrict ? _mm_cmplt_pd(a, vhi) : _mm_cmple_pd(a, vhi);
        return _mm_and_pd(above, below);
    });
#else
    uint64_t out = 0;
    for (size_t j = 0; j < 64; ++j) {
        const bool above = LoStrict ? v[j] > lo : v[j] >= lo;
        const bool below = HiStrict ? v[j] < hi : v[j] <= hi;
        out |= static_cast<uint64_t>(above && below) << j;
    }
    return out;
#endif
}

// Present v (not +/-infinity; NaN is present) with !(v == x).
inline uint64_t real_ne_bits(const double* v, double x) {
#if DM_FILTER_SSE2
    const __m128d vx = _mm_set1_pd(x);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    const __m128d inf = _mm_set1_pd(infinity);
    return real_bits(v, [&](__m128d a) {
        return _mm_and_pd(_mm_cmpneq_pd(a, vx), _mm_cmpneq_pd(_mm_and_pd(a, magnitude), inf));
    });
#else
    uint64_t out = 0;
    for (size_t j = 0; j < 64; ++j) {
        out |= static_cast<uint64_t>(!(v[j] == x) && !std::isinf(v[j])) << j;
    }
    return out;
#endif
}

// Bits of the 64 bytes equal to a or to b.
inline uint64_t byte_bits(const uint8_t* p, uint8_t a, uint8_t b) {
#if DM_FILTER_SSE2
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    uint64_t out = 0;
    for (size_t j = 0; j < 64; j += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i eq = _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
        out |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(eq))) << j;
    }
    return out;
#else
    uint64_t out = 0;
    for (size_t j = 0; j < 64; ++j) out |= static_cast<uint64_t>(p[j] == a || p[j] == b) << j;
    return out;
#endif
}

// ---- positions from a mask -----------------------------------------------------------------

// For each byte of a mask: the positions of its set bits, then their count.
struct byte_positions {
    uint8_t at[8];
    uint8_t count;
};

constexpr std::array<byte_positions, 256> make_byte_positions() {
    std::array<byte_positions, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t n = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            if ((b >> i) & 1u) table[b].at[n++] = i;
        }
        table[b].count = n;
    }
    return table;
}

constexpr std::array<byte_positions, 256> byte_table = make_byte_positions();

// Writes base + the positions of the set bits of byte b to out[0..8) (all eight are written);
// returns how many are positions.
inline size_t write_byte(uint8_t b, size_t base, size_t* out) {
    const byte_positions& t = byte_table[b];
#if DM_FILTER_SSE2 && (SIZE_MAX == UINT64_MAX)
    const __m128i zero = _mm_setzero_si128();
    const __m128i vbase = _mm_set1_epi64x(static_cast<int64_t>(base));
    const __m128i w16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.at)), zero);
    const __m128i lo = _mm_unpacklo_epi16(w16, zero);
    const __m128i hi = _mm_unpackhi_epi16(w16, zero);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_add_epi64(_mm_unpacklo_epi32(lo, zero), vbase));
    _mm_storeu_si128(o + 1, _mm_add_epi64(_mm_unpackhi_epi32(lo, zero), vbase));
    _mm_storeu_si128(o + 2, _mm_add_epi64(_mm_unpacklo_epi32(hi, zero), vbase));
    _mm_storeu_si128(o + 3, _mm_add_epi64(_mm_unpackhi_epi32(hi, zero), vbase));
#else
    for (size_t i = 0; i < 8; ++i) out[i] = base + t.at[i];
#endif
    return t.count;
}

// Writes first + the positions of the set bits of mask (ascending) to out, which has room for
// run_rows + 8 positions; returns their number.
inline size_t write_positions(const run_mask& mask, size_t first, size_t* out) {
    size_t n = 0;
    for (size_t w = 0; w < run_words; ++w) {
        uint64_t m = mask[w];
        if (m == 0) continue;
        const size_t base = first + w * 64;
        if ((m & (m - 1)) == 0) {
            out[n++] = base + static_cast<size_t>(std::countr_zero(m));
            continue;
        }
        for (size_t k = 0; k < 64; k += 8, m >>= 8) {
            n += write_byte(static_cast<uint8_t>(m), base + k, out + n);
        }
    }
    return n;
}

// ---- evaluation of one run -----------------------------------------------------------------

class run_evaluator {
  public:
    run_evaluator(table::dm_table& table, filter_plan& plan)
        : m_table(table),
          m_plan(plan),
          m_slot_run(plan.slots.size(), 0),
          m_slot_at(plan.slots.size(), 0),
          m_local(plan.text_count) {
        size_t ints = 0, reals = 0;
        for (size_t k = 0; k < plan.slots.size(); ++k) {
            m_slot_at[k] = plan.slots[k].read == column_read::real ? reals++ : ints++;
        }
        m_ints.assign(ints * run_rows, 0);
        m_reals.assign(reals * run_rows, 0.0);
        m_stack.reserve(plan.any_of_depth);
    }

    // The rows of [first, first + count) that pass every condition, as positions in out (room
    // for run_rows + 8); returns their number. Throws to have the run evaluated row by row.
    size_t run(size_t first, size_t count, size_t* out) {
        m_first = first;
        m_count = count;
        m_words = (count + 63) / 64;
        ++m_run;
        run_mask alive{};
        for (size_t w = 0; w < m_words; ++w) alive[w] = ~uint64_t{0};
        if (count % 64 != 0) alive[m_words - 1] = (uint64_t{1} << (count % 64)) - 1;
        for (size_t root : m_plan.roots) {
            alive = eval(root, alive);
            if (none(alive)) return 0;
        }
        return write_positions(alive, first, out);
    }

  private:
    static bool none(const run_mask& m) {
        uint64_t any = 0;
        for (uint64_t w : m) any |= w;
        return any == 0;
    }

    // The rows of `in` that node matches.
    run_mask eval(size_t index, const run_mask& in) {
        if (m_plan.nodes[index].kind != node_kind::any_of)
            return eval_leaf(m_plan.nodes[index], in);
        return eval_any_of(index, in);
    }

    // dm_or nodes without recursion: each open one keeps the rows that no child matched yet and
    // the rows matched so far.
    struct any_of_frame {
        size_t node;
        size_t next;
        run_mask undecided;
        run_mask matched;
    };

    run_mask eval_any_of(size_t index, const run_mask& in) {
        m_stack.clear();
        m_stack.push_back({index, 0, in, run_mask{}});
        for (;;) {
            any_of_frame& f = m_stack.back();
            const plan_node& node = m_plan.nodes[f.node];
            if (f.next == node.children.size() || none(f.undecided)) {
                const run_mask result = f.matched;
                m_stack.pop_back();
                if (m_stack.empty()) return result;
                any_of_frame& parent = m_stack.back();
                for (size_t w = 0; w < run_words; ++w) {
                    parent.matched[w] |= result[w];
                    parent.undecided[w] &= ~result[w];
                }
                continue;
            }
            const size_t child = node.children[f.next++];
            if (m_plan.nodes[child].kind == node_kind::any_of) {
                const run_mask undecided = f.undecided;
                m_stack.push_back({child, 0, undecided, run_mask{}});
                continue;
            }
            const run_mask r = eval_leaf(m_plan.nodes[child], f.undecided);
            for (size_t w = 0; w < run_words; ++w) {
                f.matched[w] |= r[w];
                f.undecided[w] &= ~r[w];
            }
        }
    }

    // The node's column over the current run, read once per run into the node's slot of
    // buffers (conditions on one column share the slot).
    template <class T, class Read>
    const T* slot_values(const plan_node& node, std::vector<T>& buffers, Read read) {
        T* buffer = buffers.data() + m_slot_at[node.slot] * run_rows;
        if (m_slot_run[node.slot] != m_run) {
            read(buffer);
            m_slot_run[node.slot] = m_run;
        }
        return buffer;
    }

    const int32_t* ints(const plan_node& node) {
        return slot_values(node, m_ints, [&](int32_t* out) {
            m_table.read_int32_run(node.column, m_first, m_count, out, nullptr);
        });
    }

    const double* reals(const plan_node& node) {
        return slot_values(node, m_reals, [&](double* out) {
            m_table.read_double_run(node.column, m_first, m_count, out, nullptr);
        });
    }

    const int32_t* category_ids(const plan_node& node) {
        return slot_values(node, m_ints, [&](int32_t* out) {
            m_table.read_category_id_run(node.column, m_first, m_count, out);
        });
    }

    template <class Bits>
    run_mask each_word(const run_mask& in, Bits bits) {
        run_mask out{};
        for (size_t w = 0; w < m_words; ++w) {
            if (in[w] != 0) out[w] = in[w] & bits(w * 64);
        }
        return out;
    }

    run_mask eval_leaf(plan_node& node, const run_mask& in) {
        if (none(in)) return run_mask{};
        switch (node.kind) {
            case node_kind::never:
            case node_kind::any_of:
                return run_mask{};
            case node_kind::by_rows:
                throw evaluate_by_rows{};
            case node_kind::int_range: {
                const int32_t* v = ints(node);
                return each_word(in, [&](size_t at) {
                    return int_range_bits(v + at, node.int_lo, node.int_hi);
                });
            }
            case node_kind::int_ne: {
                const int32_t* v = ints(node);
                return each_word(in, [&](size_t at) { return int_ne_bits(v + at, node.int_lo); });
            }
            case node_kind::real_range: {
                const double* v = reals(node);
                const double lo = node.real_lo, hi = node.real_hi;
                if (node.lo_strict) {
                    if (node.hi_strict) {
                        return each_word(in, [&](size_t at) {
                            return real_range_bits<true, true>(v + at, lo, hi);
                        });
                    }
                    return each_word(in, [&](size_t at) {
                        return real_range_bits<true, false>(v + at, lo, hi);
                    });
                }
                if (node.hi_strict) {
                    return each_word(in, [&](size_t at) {
                        return real_range_bits<false, true>(v + at, lo, hi);
                    });
                }
                return each_word(
                    in, [&](size_t at) { return real_range_bits<false, false>(v + at, lo, hi); });
            }
            case node_kind::real_ne: {
                const double* v = reals(node);
                return each_word(in, [&](size_t at) { return real_ne_bits(v + at, node.real_lo); });
            }
            case node_kind::text:
                return eval_text(node, in);
        }
        return run_mask{};
    }

    run_mask eval_text(plan_node& node, const run_mask& in) {
        const int32_t* ids = category_ids(node);
        // This thread's copy of the entry decisions; entries it has not seen yet come from the
        // shared table or are decided here. An id outside the dictionary counts as failing.
        std::vector<uint8_t>& local = m_local[node.text_slot];
        if (local.size() != node.entry_num + 1) {
            local.assign(node.entry_num + 1, entry_unknown);
            local[node.entry_num] = entry_fails;
        }
        const uint8_t* decided = local.data();
        const uint32_t n = static_cast<uint32_t>(node.entry_num);
        run_mask out{};
        size_t alive = 0;
        for (size_t w = 0; w < m_words; ++w) alive += static_cast<size_t>(std::popcount(in[w]));
        if (alive * 8 < m_count) {
            // Few rows left: those alone.
            for (size_t w = 0; w < m_words; ++w) {
                for (uint64_t open = in[w]; open != 0; open &= open - 1) {
                    const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(open));
                    if (resolve(node, static_cast<uint32_t>(ids[i]), local) == entry_true) {
                        out[w] |= uint64_t{1} << (i % 64);
                    }
                }
            }
            return out;
        }
        uint8_t* d = m_decisions;
        const size_t count = m_count;  // a byte store may alias the member: read it once
        for (size_t i = 0; i < count; ++i) {
            const uint32_t id = static_cast<uint32_t>(ids[i]);
            d[i] = decided[id < n ? id : n];
        }
        for (size_t w = 0; w < m_words; ++w) {
            if (in[w] == 0) continue;
            const uint8_t* dw = d + w * 64;
            uint64_t yes = byte_bits(dw, entry_true, entry_true);
            uint64_t open = in[w] & byte_bits(dw, entry_unknown, entry_fails);
            while (open != 0) {
                const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(open));
                if (resolve(node, static_cast<uint32_t>(ids[i]), local) == entry_true) {
                    yes |= uint64_t{1} << (i % 64);
                }
                open &= open - 1;
            }
            out[w] = in[w] & yes;
        }
        return out;
    }

    // The decision of entry id, from this thread's copy, the shared table, or decided here and
    // shared; a failing entry has the run evaluated row by row.
    uint8_t resolve(plan_node& node, uint32_t id, std::vector<uint8_t>& local) {
        if (id >= node.entry_num) throw evaluate_by_rows{};
        uint8_t d = local[id];
        if (d == entry_true || d == entry_false) return d;
        std::atomic<uint8_t>& shared = node.entries[id];
        d = shared.load(std::memory_order_relaxed);
        if (d == entry_unknown) {
            d = decide(node, static_cast<int32_t>(id));
            shared.store(d, std::memory_order_relaxed);
        }
        if (d == entry_fails) throw evaluate_by_rows{};
        local[id] = d;
        return d;
    }

    uint8_t decide(plan_node& node, int32_t id) {
        std::string& t = m_text;
        try {
            if (!m_table.get_category_id_value(node.column, id, t)) return entry_fails;
            const std::string& s = node.condition->get_sval();
            bool r = false;
            switch (node.top) {
                case text_op::eq:
                    r = t == s;
                    break;
                case text_op::ne:
                    r = t != s;
                    break;
                case text_op::contains:
                    r = t.find(s) != std::string::npos;
                    break;
                case text_op::starts:
                    r = t.size() >= s.size() && std::memcmp(t.data(), s.data(), s.size()) == 0;
                    break;
                case text_op::ends:
                    r = t.size() >= s.size() &&
                        std::memcmp(t.data() + (t.size() - s.size()), s.data(), s.size()) == 0;
                    break;
                case text_op::regex:
                    r = static_cast<dm_regex*>(node.condition)
                            ->full_match(t.data(), t.data() + t.size());
                    break;
            }
            return r ? entry_true : entry_false;
        } catch (...) {
            return entry_fails;
        }
    }

    table::dm_table& m_table;
    filter_plan& m_plan;
    size_t m_first = 0;
    size_t m_count = 0;
    size_t m_words = 0;
    size_t m_run = 0;                // numbers the runs; a slot holds the run it was read for
    std::vector<size_t> m_slot_run;  // per slot: the run its buffer holds (0: none)
    std::vector<size_t> m_slot_at;   // per slot: its buffer among the ints or the reals
    std::vector<int32_t> m_ints;     // run buffers of int32 and category id slots
    std::vector<double> m_reals;     // run buffers of real slots
    std::vector<std::vector<uint8_t>> m_local;
    std::vector<any_of_frame> m_stack;
    uint8_t m_decisions[run_rows] = {};
    std::string m_text;
};

// Where a block's kept rows go: appended to a list, or set in a bitmap (whose words the block
// owns alone).
struct list_sink {
    std::vector<size_t>& out;
    void add(const size_t* rows, size_t m) {
        out.insert(out.end(), rows, rows + m);  // capacity for the block was reserved
    }
    void add(size_t row) { out.push_back(row); }
};
struct bitmap_sink {
    dm_row_bitmap& out;
    void add(const size_t* rows, size_t m) {
        for (size_t i = 0; i < m; ++i) out.set(rows[i]);
    }
    void add(size_t row) { out.set(row); }
};

// Row by row: keeps the rows of [first, last) that pass; on a failure records it and returns
// false.
template <typename Sink>
bool filter_by_rows(const std::vector<dm_filter_condition*>& conditions, table::dm_table& table,
                    size_t first, size_t last, Sink& out, dm_failure_holder& failure) {
    for (size_t r = first; r < last; ++r) {
        try {
            bool keep = true;
            for (dm_filter_condition* c : conditions) {
                if (!c->matches(table, r)) {
                    keep = false;
                    break;
                }
            }
            if (keep) out.add(r);
        } catch (...) {
            failure.record(r, std::current_exception());
            return false;
        }
    }
    return true;
}

template <typename Sink>
void filter_block(const std::vector<dm_filter_condition*>& conditions, filter_plan& plan,
                  table::dm_table& table, size_t first, size_t last, Sink out,
                  dm_failure_holder& failure) {
    auto evaluator = std::make_unique<run_evaluator>(table, plan);
    std::unique_ptr<size_t[]> kept(new size_t[run_rows + 8]);
    for (size_t start = first; start < last; start += run_rows) {
        if (failure.before(start)) return;
        const size_t count = std::min(run_rows, last - start);
        size_t m = 0;
        try {
            m = evaluator->run(start, count, kept.get());
        } catch (...) {
            if (!filter_by_rows(conditions, table, start, start + count, out, failure)) return;
            continue;
        }
        out.add(kept.get(), m);
    }
}

}  // namespace

dm_filter::dm_filter(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_filter::dm_filter(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_filter::~dm_filter() = default;

dm_table_opener dm_filter::opener() {
    return m_opener ? m_opener : open_proxy_table(m_proxy_id);
}

void dm_filter::filter(const dm_filter_condition_list& conditions, std::vector<size_t>& rows) {
    std::vector<dm_filter_condition*> list;
    list.reserve(conditions.size());
    for (const auto& c : conditions) list.push_back(c.get());
    filter(list, rows);
}

void dm_filter::filter(const std::vector<dm_filter_condition*>& conditions,
                       std::vector<size_t>& rows) {
    rows.clear();
    const dm_table_opener open = opener();
    if (conditions.empty()) {
        const size_t n = open()->get_row_num();
        platform::reserve_with_huge_pages(rows, n);
        rows.resize(n);
        for (size_t i = 0; i < n; ++i) rows[i] = i;
        return;
    }
    const size_t thread_num = std::max<size_t>(1, get_thread_num());
    DM_LOG(trace) << ">>>dm_filter::filter(thread_num=" << thread_num << "):";

    // Prepared on this thread before any other thread sees the conditions; the table goes on to
    // thread 0.
    std::unique_ptr<table::dm_table> prepared = open();
    filter_plan plan = plan_builder(*prepared).build(conditions);

    // Each thread appends to a scratch list that reserves its whole block, so that appending
    // never moves what was written; the parts are then joined into rows.
    std::vector<std::vector<size_t>> parts(thread_num);
    dm_failure_holder failure;
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        try {
            std::unique_ptr<table::dm_table> table = k == 0 ? std::move(prepared) : open();
            const size_t n = table->get_row_num();
            if (n != 0) {
                const size_t first = n / threads * k + std::min(k, n % threads);
                const size_t last = first + n / threads + (k < n % threads ? 1 : 0);
                std::vector<size_t>& out = parts[k];
                // Thread 0's list has room for a quarter more than its block: when the whole
                // result fits, it becomes the result without being copied.
                const size_t room = k == 0 ? (last - first) + (last - first) / 4 : last - first;
                out = row_buffers::take(room);
                if (out.capacity() < room) platform::reserve_with_huge_pages(out, room);
                filter_block(conditions, plan, *table, first, last, list_sink{out}, failure);
            }
        } catch (...) {
            // Opening the thread's table failed: no row of this thread ran.
            failure.record(0, std::current_exception());
        }
    }
    size_t total = 0;
    for (const std::vector<size_t>& part : parts) total += part.size();
    // A buffer much larger than the list would stay taken with the list.
    const auto fits = [total](const std::vector<size_t>& v) {
        return v.capacity() >= total && v.capacity() <= total + total / 2 + 4096;
    };
    if (!failure.failed()) {
        size_t from = 0;
        if (fits(parts[0])) {
            row_buffers::give(std::move(rows));
            rows.swap(parts[0]);
            from = 1;
        } else if (rows.capacity() < total) {
            rows = row_buffers::take(total, total + total / 2 + 4096);
            if (rows.capacity() < total) platform::reserve_with_huge_pages(rows, total);
        }
        for (size_t k = from; k < parts.size(); ++k) {
            rows.insert(rows.end(), parts[k].begin(), parts[k].end());
        }
    }
    for (std::vector<size_t>& part : parts) row_buffers::give(std::move(part));
    if (std::exception_ptr e = failure.get()) std::rethrow_exception(e);
}

void dm_filter::filter(const dm_filter_condition_list& conditions, dm_row_bitmap& rows) {
    std::vector<dm_filter_condition*> list;
    list.reserve(conditions.size());
    for (const auto& c : conditions) list.push_back(c.get());
    filter(list, rows);
}

void dm_filter::filter(const std::vector<dm_filter_condition*>& conditions, dm_row_bitmap& rows) {
    const dm_table_opener open = opener();
    std::unique_ptr<table::dm_table> prepared = open();
    const size_t n = prepared->get_row_num();
    if (conditions.empty()) {
        rows = dm_row_bitmap::all(n);
        return;
    }
    rows = dm_row_bitmap(n);
    const size_t thread_num = std::max<size_t>(1, get_thread_num());
    DM_LOG(trace) << ">>>dm_filter::filter(thread_num=" << thread_num << ", bitmap):";
    filter_plan plan = plan_builder(*prepared).build(conditions);
    dm_failure_holder failure;
    const size_t words = rows.word_count();
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        try {
            std::unique_ptr<table::dm_table> table = k == 0 ? std::move(prepared) : open();
            // Blocks of whole words, so that no two threads write one word.
            const size_t first_word = words / threads * k + std::min(k, words % threads);
            const size_t last_word = first_word + words / threads + (k < words % threads ? 1 : 0);
            const size_t first = std::min(n, first_word * 64), last = std::min(n, last_word * 64);
            if (first < last) {
                filter_block(conditions, plan, *table, first, last, bitmap_sink{rows}, failure);
            }
        } catch (...) {
            failure.record(0, std::current_exception());
        }
    }
    if (std::exception_ptr e = failure.get()) std::rethrow_exception(e);
    rows.finish();
}

}  // namespace qel::dm::processor::filter
