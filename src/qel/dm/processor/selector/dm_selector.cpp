// The selection engine.
//
// Each thread walks its block of list positions in runs of run_rows positions. For a run, the
// conditions are tried in list order on the positions not selected yet (a selection vector of
// positions within the run); inside a dm_column_selectors the children narrow that vector in
// order. A leaf gathers the rows of the positions it still has to decide and reads its column for
// them with one bulk read by position. This selects exactly the rows that the row-by-row
// evaluation (first matching condition wins, first failing child ends a group) selects.
//
// A long list (one row of the view in eight or more) is decided over the view instead: its rows are
// marked in a bitmap of the view's rows, which is walked as a row list kept as a bitmap is (the
// columns read in order, not scattered as a sorted list has its rows), and each position of the
// list then takes its row's result (decide_over_view).
//
// Failures: whenever anything in the fast evaluation of a run would fail (a condition whose column
// type could not be read, a bulk read that fails, a category id outside the dictionary or an entry
// whose text cannot be read), the run is evaluated again row by row with matches(), which raises
// exactly where the row-by-row engine raises.
#include "qel/dm/processor/selector/dm_selector.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DM_SELECTOR_SSE2 1
#endif

#include "qel/dm/platform/dm_memory.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::selector {

namespace {

constexpr size_t run_rows = 256;
// Integer value sets whose values span fewer numbers than this are tested through a bitmap.
constexpr uint64_t int_bitmap_span = uint64_t{1} << 24;

// Thrown inside the fast evaluation of a run to have the run evaluated row by row.
struct evaluate_by_rows {};

enum class node_kind {
    all_of,        // dm_column_selectors: every child, in order
    never,         // matches no row, raises nothing
    by_rows,       // only the row-by-row evaluation knows (a failure to come)
    int_set,       // dm_column_value_in on an int_t column
    real_set,      // dm_column_value_in on a double_t column
    category_set,  // dm_column_value_in on a category_t column, decided per dictionary entry
    int_range,     // dm_column_value_range on an int_t column
    real_range,    // dm_column_value_range on a double_t column
    row_set,       // dm_row_index
};

// Entry decisions of a category value set.
enum : uint8_t { entry_false = 0, entry_true = 1, entry_fails = 2 };

struct plan_node {
    node_kind kind = node_kind::never;
    dm_selector_condition* condition = nullptr;
    size_t column = 0;
    // int_set: sorted distinct values, or a bitmap of the values lo .. lo + span - 1.
    // int_range: the values lo .. lo + span.
    std::vector<int64_t> ints;
    int64_t lo = 0;
    uint64_t span = 0;
    std::vector<uint64_t> bits;  // int_set bitmap, or row_set bitmap over the view's rows
    // real_set: sorted distinct values without NaN.
    std::vector<double> reals;
    // category_set
    std::vector<uint8_t> entries;
    // ranges: an absent bound is infinite
    double lower = 0;
    double upper = 0;
    std::vector<std::unique_ptr<plan_node>> children;
};

inline bool bit(const std::vector<uint64_t>& bits, uint64_t i) {
    return (bits[static_cast<size_t>(i >> 6)] >> (i & 63)) & 1u;
}

inline void set_bit(std::vector<uint64_t>& bits, uint64_t i) {
    bits[static_cast<size_t>(i >> 6)] |= uint64_t{1} << (i & 63);
}

class plan_builder {
  public:
    explicit plan_builder(table::dm_table& table) : m_table(table) {}

    std::unique_ptr<plan_node> build(dm_selector_condition* c) {
        auto node = std::make_unique<plan_node>();
        node->condition = c;
        if (auto* group = dynamic_cast<dm_column_selectors*>(c)) {
            node->kind = node_kind::all_of;
            for (const auto& child : group->get_conditions()) {
                node->children.push_back(build(child.get()));
            }
            return node;
        }
        if (auto* index = dynamic_cast<dm_row_index*>(c)) {
            build_row_set(*node, *index);
            return node;
        }
        int type = 0;
        try {
            node->column = c->get_column_index();
            type = c->column_type_of(m_table);
        } catch (...) {
            // Raised again by the first row that reaches the condition.
            node->kind = node_kind::by_rows;
            return node;
        }
        if (auto* in = dynamic_cast<dm_column_value_in*>(c)) {
            build_value_set(*node, *in, type);
        } else if (auto* range = dynamic_cast<dm_column_value_range*>(c)) {
            build_range(*node, *range, type);
        } else {
            node->kind = node_kind::by_rows;
        }
        return node;
    }

  private:
    void build_row_set(plan_node& node, const dm_row_index& index) {
        const size_t n = m_table.get_row_num();
        node.kind = node_kind::row_set;
        node.bits.assign((n + 63) / 64, 0);
        for (size_t row : index.get_rows()) {
            if (row < n) set_bit(node.bits, row);  // a row outside the view is never tested
        }
    }

    void build_value_set(plan_node& node, const dm_column_value_in& in, int type) {
        if (type == table::int_t) {
            std::vector<int64_t> values = in.get_ivals();
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            if (values.empty()) return;  // never
            node.kind = node_kind::int_set;
            const uint64_t span =
                static_cast<uint64_t>(values.back()) - static_cast<uint64_t>(values.front()) + 1;
            if (span != 0 && span <= int_bitmap_span && values.size() > 4) {
                node.lo = values.front();
                node.span = span;
                node.bits.assign(static_cast<size_t>((span + 63) / 64), 0);
                for (int64_t v : values) {
                    set_bit(node.bits, static_cast<uint64_t>(v) - static_cast<uint64_t>(node.lo));
                }
            } else {
                node.ints = std::move(values);
            }
        } else if (type == table::double_t) {
            std::vector<double> values;
            for (double v : in.get_dvals()) {
                if (!std::isnan(v)) values.push_back(v);
            }
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            if (values.empty()) return;  // never
            node.kind = node_kind::real_set;
            node.reals = std::move(values);
        } else if (type == table::category_t) {
            size_t entry_num = 0;
            try {
                entry_num = m_table.get_category_num(node.column);
            } catch (...) {
                node.kind = node_kind::by_rows;
                return;
            }
            const std::unordered_set<std::string> wanted(in.get_svals().begin(),
                                                         in.get_svals().end());
            node.kind = node_kind::category_set;
            node.entries.assign(entry_num, entry_false);
            std::string text;
            for (size_t id = 0; id < entry_num; ++id) {
                try {
                    if (!m_table.get_category_id_value(node.column, static_cast<int>(id), text)) {
                        node.entries[id] = entry_fails;
                    } else if (wanted.count(text) != 0) {
                        node.entries[id] = entry_true;
                    }
                } catch (...) {
                    node.entries[id] = entry_fails;
                }
            }
        }
        // other column types: never
    }

    void build_range(plan_node& node, const dm_column_value_range& range, int type) {
        if (type != table::int_t && type != table::double_t) return;  // never
        node.kind = type == table::int_t ? node_kind::int_range : node_kind::real_range;
        const double infinity = std::numeric_limits<double>::infinity();
        node.lower = range.has_lower_bound() ? range.get_lower_bound() : -infinity;
        node.upper = range.has_upper_bound() ? range.get_upper_bound() : infinity;
        if (type == table::int_t) set_int_bounds(node);
    }

    // The whole numbers lo..hi that pass the bounds (a NaN bound limits nothing, as a comparison
    // with NaN excludes nothing), as one unsigned comparison per cell; none pass: never.
    static void set_int_bounds(plan_node& node) {
        constexpr double low_limit = -9223372036854775808.0;  // -2^63, exact
        int64_t lo = std::numeric_limits<int64_t>::min();
        int64_t hi = std::numeric_limits<int64_t>::max();
        if (node.lower > 0 && std::isinf(node.lower)) {
            node.kind = node_kind::never;
            return;
        }
        if (!std::isnan(node.lower) && node.lower > low_limit) {
            const double c = std::ceil(node.lower);
            if (c >= -low_limit) {
                node.kind = node_kind::never;
                return;
            }
            lo = static_cast<int64_t>(c);
        }
        if (node.upper < 0 && std::isinf(node.upper)) {
            node.kind = node_kind::never;
            return;
        }
        if (!std::isnan(node.upper) && node.upper < -low_limit) {
            const double f = std::floor(node.upper);
            if (f < low_limit) {
                node.kind = node_kind::never;
                return;
            }
            hi = static_cast<int64_t>(f);
        }
        if (lo > hi) {
            node.kind = node_kind::never;
            return;
        }
        node.lo = lo;
        node.span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    }

    table::dm_table& m_table;
};

// Keeps sel[k] where keep(k); returns the new count.
template <typename Keep>
inline size_t compact(uint16_t* sel, size_t m, Keep keep) {
    size_t out = 0;
    for (size_t k = 0; k < m; ++k) {
        const uint16_t i = sel[k];
        sel[out] = i;
        out += keep(k) ? 1 : 0;
    }
    return out;
}

// An absent bound is an infinite one: no value lies beyond it (and a NaN value passes both).
inline bool in_range(const plan_node& node, double v) {
    return !(v > node.upper) & !(v < node.lower);
}

inline bool in_real_set(const plan_node& node, double v) {
    const std::vector<double>& s = node.reals;
    if (s.size() <= 8) {
        for (double x : s) {
            if (v == x) return true;
        }
        return false;
    }
    return std::binary_search(s.begin(), s.end(), v);
}

inline bool in_int_set(const plan_node& node, int64_t v) {
    if (node.span != 0) {
        const uint64_t offset = static_cast<uint64_t>(v) - static_cast<uint64_t>(node.lo);
        return offset < node.span && bit(node.bits, offset);
    }
    const std::vector<int64_t>& s = node.ints;
    if (s.size() <= 8) {
        for (int64_t x : s) {
            if (v == x) return true;
        }
        return false;
    }
    return std::binary_search(s.begin(), s.end(), v);
}

class run_evaluator {
  public:
    explicit run_evaluator(table::dm_table& table) : m_table(table) {}

    // Keeps the positions of sel[0..m) (within the run whose rows are rows[0..)) that node
    // matches.
    size_t eval(const plan_node& node, const size_t* rows, uint16_t* sel, size_t m) {
        if (m == 0) return 0;
        switch (node.kind) {
            case node_kind::never:
                return 0;
            case node_kind::by_rows:
                throw evaluate_by_rows{};
            case node_kind::all_of:
                for (const auto& child : node.children) {
                    m = eval(*child, rows, sel, m);
                    if (m == 0) break;
                }
                return m;
            case node_kind::row_set:
                return compact(sel, m, [&](size_t k) {
                    const size_t r = rows[sel[k]];
                    return (r >> 6) < node.bits.size() && bit(node.bits, r);
                });
            case node_kind::int_set:
                gather_ints(node, rows, sel, m);
                return compact(sel, m, [&](size_t k) {
                    return m_present[k] != 0 && in_int_set(node, m_ints[k]);
                });
            case node_kind::int_range: {
                gather_ints(node, rows, sel, m);
                const uint64_t lo = static_cast<uint64_t>(node.lo);
                const uint64_t span = node.span;  // hi - lo
                return compact(sel, m, [&](size_t k) {
                    return (m_present[k] != 0) & (static_cast<uint64_t>(m_ints[k]) - lo <= span);
                });
            }
            case node_kind::real_set:
                gather_reals(node, rows, sel, m);
                return compact(sel, m, [&](size_t k) {
                    return m_present[k] != 0 && in_real_set(node, m_reals[k]);
                });
            case node_kind::real_range:
                gather_reals(node, rows, sel, m);
                return compact(sel, m, [&](size_t k) {
                    return m_present[k] != 0 && in_range(node, m_reals[k]);
                });
            case node_kind::category_set: {
                if (gather(rows, sel, m)) {
                    m_table.read_category_id_run(node.column, m_rows[0], m, m_ids);
                } else {
                    m_table.read_category_id_at(node.column, m_rows, m, m_ids);
                }
                const size_t entry_num = node.entries.size();
                const uint8_t* entries = node.entries.data();
                for (size_t k = 0; k < m; ++k) {
                    const uint32_t id = static_cast<uint32_t>(m_ids[k]);
                    if (id >= entry_num || entries[id] == entry_fails) throw evaluate_by_rows{};
                }
                return compact(sel, m, [&](size_t k) {
                    return entries[static_cast<uint32_t>(m_ids[k])] == entry_true;
                });
            }
        }
        return 0;
    }

  private:
    // Gathers the rows of the positions; true when they are consecutive rows (as in a list that
    // is neither sorted nor filtered), which the run reads take faster.
    bool gather(const size_t* rows, const uint16_t* sel, size_t m) {
        size_t steps = 0;
        const size_t first = rows[sel[0]];
        for (size_t k = 0; k < m; ++k) {
            const size_t r = rows[sel[k]];
            m_rows[k] = r;
            steps += r == first + k ? 1 : 0;
        }
        return steps == m;
    }
    void gather_ints(const plan_node& node, const size_t* rows, const uint16_t* sel, size_t m) {
        if (gather(rows, sel, m)) {
            m_table.read_int64_run(node.column, m_rows[0], m, m_ints, m_present);
        } else {
            m_table.read_int64_at(node.column, m_rows, m, m_ints, m_present);
        }
    }
    void gather_reals(const plan_node& node, const size_t* rows, const uint16_t* sel, size_t m) {
        if (gather(rows, sel, m)) {
            m_table.read_double_run(node.column, m_rows[0], m, m_reals, m_present);
        } else {
            m_table.read_double_at(node.column, m_rows, m, m_reals, m_present);
        }
    }

    table::dm_table& m_table;
    size_t m_rows[run_rows];
    int64_t m_ints[run_rows];
    double m_reals[run_rows];
    int32_t m_ids[run_rows];
    uint8_t m_present[run_rows];
};

// Over every row of the view (no row list), a run is the rows first .. first + count - 1 with
// first a multiple of run_rows, and the rows still to decide are a bit mask (row first + i at
// bit i % 64 of word i / 64). A leaf reads its column for the whole run with one run read,
// decides each row into a byte and packs the bytes into the mask; the alive rows keep the bits
// that the leaf sets. Which rows are kept, and which runs fall back to the row-by-row evaluation,
// is the same as with the positions of the list evaluator.
constexpr size_t run_words = run_rows / 64;
using run_mask = uint64_t[run_words];

inline bool any(const run_mask& m) {
    uint64_t x = 0;
    for (size_t w = 0; w < run_words; ++w) x |= m[w];
    return x != 0;
}

// flags[0..run_rows) hold 0 or 1; the mask word of each 64 of them.
inline void pack_flags(const uint8_t* flags, run_mask& out) {
    for (size_t w = 0; w < run_words; ++w) {
        const uint8_t* f = flags + w * 64;
#ifdef DM_SELECTOR_SSE2
        uint64_t word = 0;
        const __m128i zero = _mm_setzero_si128();
        for (int j = 0; j < 4; ++j) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 16 * j));
            const auto bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, zero)));
            word |= static_cast<uint64_t>(bits) << (16 * j);
        }
        out[w] = word;
#else
        uint64_t word = 0;
        for (size_t k = 0; k < 64; ++k) word |= static_cast<uint64_t>(f[k]) << k;
        out[w] = word;
#endif
    }
}

class mask_evaluator {
  public:
    explicit mask_evaluator(table::dm_table& table) : m_table(table) {}

    // Keeps the bits of alive (rows first .. first + count - 1) whose rows node matches.
    void eval(const plan_node& node, size_t first, size_t count, run_mask& alive) {
        if (!any(alive)) return;
        switch (node.kind) {
            case node_kind::never:
                for (auto& w : alive) w = 0;
                return;
            case node_kind::by_rows:
                throw evaluate_by_rows{};
            case node_kind::all_of:
                for (const auto& child : node.children) {
                    eval(*child, first, count, alive);
                    if (!any(alive)) return;
                }
                return;
            case node_kind::row_set: {
                const size_t word0 = first / 64;
                for (size_t w = 0; w < run_words; ++w) {
                    alive[w] &= word0 + w < node.bits.size() ? node.bits[word0 + w] : 0;
                }
                return;
            }
            case node_kind::int_set:
                m_table.read_int64_run(node.column, first, count, m_ints, m_present);
                for (size_t k = 0; k < count; ++k) {
                    m_flags[k] = (m_present[k] != 0 && in_int_set(node, m_ints[k])) ? 1 : 0;
                }
                break;
            case node_kind::int_range: {
                // int_t cells hold 32-bit integers: the narrower run read, with the bounds
                // clamped to that range (a range beyond it matches no present cell).
                m_table.read_int32_run(node.column, first, count, m_ints32, m_present);
                const int64_t hi = static_cast<int64_t>(static_cast<uint64_t>(node.lo) + node.span);
                const int64_t lo = std::max<int64_t>(node.lo, std::numeric_limits<int32_t>::min());
                const int64_t top = std::min<int64_t>(hi, std::numeric_limits<int32_t>::max());
                if (lo > top) {
                    std::memset(m_flags, 0, count);
                    break;
                }
                const uint32_t lo32 = static_cast<uint32_t>(static_cast<int32_t>(lo));
                const uint32_t span32 = static_cast<uint32_t>(top - lo);
                for (size_t k = 0; k < count; ++k) {
                    m_flags[k] = static_cast<uint8_t>(
                        m_present[k] &
                        static_cast<uint8_t>(static_cast<uint32_t>(m_ints32[k]) - lo32 <= span32));
                }
                break;
            }
            case node_kind::real_set:
                m_table.read_double_run(node.column, first, count, m_reals, m_present);
                for (size_t k = 0; k < count; ++k) {
                    m_flags[k] = (m_present[k] != 0 && in_real_set(node, m_reals[k])) ? 1 : 0;
                }
                break;
            case node_kind::real_range:
                m_table.read_double_run(node.column, first, count, m_reals, m_present);
                for (size_t k = 0; k < count; ++k) {
                    m_flags[k] = static_cast<uint8_t>(
                        m_present[k] & static_cast<uint8_t>(in_range(node, m_reals[k])));
                }
                break;
            case node_kind::category_set: {
                m_table.read_category_id_run(node.column, first, count, m_ids);
                const size_t entry_num = node.entries.size();
                const uint8_t* entries = node.entries.data();
                for (size_t w = 0; w < run_words; ++w) {
                    for (uint64_t word = alive[w]; word != 0; word &= word - 1) {
                        const size_t k = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                        const uint32_t id = static_cast<uint32_t>(m_ids[k]);
                        if (id >= entry_num || entries[id] == entry_fails) {
                            throw evaluate_by_rows{};
                        }
                    }
                }
                for (size_t k = 0; k < count; ++k) {
                    const uint32_t id = static_cast<uint32_t>(m_ids[k]);
                    m_flags[k] = id < entry_num && entries[id] == entry_true ? 1 : 0;
                }
                break;
            }
        }
        std::memset(m_flags + count, 0, run_rows - count);
        run_mask matched;
        pack_flags(m_flags, matched);
        for (size_t w = 0; w < run_words; ++w) alive[w] &= matched[w];
    }

  private:
    table::dm_table& m_table;
    int64_t m_ints[run_rows];
    int32_t m_ints32[run_rows];
    double m_reals[run_rows];
    int32_t m_ids[run_rows];
    uint8_t m_present[run_rows];
    uint8_t m_flags[run_rows];
};

// One row through the plan, with matches() for what only the conditions know.
bool row_matches(const plan_node& node, table::dm_table& table, size_t row) {
    switch (node.kind) {
        case node_kind::never:
            return false;
        case node_kind::all_of:
            for (const auto& child : node.children) {
                if (!row_matches(*child, table, row)) return false;
            }
            return true;
        case node_kind::row_set:
            return row < node.bits.size() * 64 && bit(node.bits, row);
        default:
            return node.condition->matches(table, row);
    }
}

// Row by row: sets in matched the bits k of the rows of rows[0..count) that match; on a failure
// records it (at its position, first + k) and returns false.
bool select_by_rows(const std::vector<std::unique_ptr<plan_node>>& plan, table::dm_table& table,
                    const size_t* rows, size_t first, size_t count, run_mask& matched,
                    dm_failure_holder& failure) {
    for (size_t k = 0; k < count; ++k) {
        try {
            for (const auto& node : plan) {
                if (row_matches(*node, table, rows[k])) {
                    matched[k / 64] |= uint64_t{1} << (k % 64);
                    break;
                }
            }
        } catch (...) {
            failure.record(first + k, std::current_exception());
            return false;
        }
    }
    return true;
}

inline size_t popcount(const run_mask& m) {
    size_t n = 0;
    for (size_t w = 0; w < run_words; ++w) n += static_cast<size_t>(__builtin_popcountll(m[w]));
    return n;
}

// Positions first .. last - 1 of the list (first a multiple of run_rows): the matching positions
// of each run into its run_words words of bits (word start / 64 on); returns how many matched.
size_t select_block(const std::vector<std::unique_ptr<plan_node>>& plan, table::dm_table& table,
                    const std::vector<size_t>& source_rows, size_t first, size_t last,
                    uint64_t* bits, dm_failure_holder& failure) {
    auto evaluator = std::make_unique<run_evaluator>(table);
    uint16_t sel[run_rows];
    uint16_t undecided[run_rows];
    uint8_t matched[run_rows];
    size_t selected = 0;
    for (size_t start = first; start < last; start += run_rows) {
        if (failure.before(start)) return selected;
        const size_t count = std::min(run_rows, last - start);
        const size_t* rows = source_rows.data() + start;
        run_mask kept = {};
        try {
            for (size_t i = 0; i < count; ++i) sel[i] = static_cast<uint16_t>(i);
            if (plan.size() == 1) {
                const size_t m = evaluator->eval(*plan[0], rows, sel, count);
                for (size_t k = 0; k < m; ++k) kept[sel[k] / 64] |= uint64_t{1} << (sel[k] % 64);
            } else {
                std::memcpy(undecided, sel, count * sizeof(uint16_t));
                std::memset(matched, 0, run_rows);
                size_t u = count;
                for (const auto& node : plan) {
                    if (u == 0) break;
                    std::memcpy(sel, undecided, u * sizeof(uint16_t));
                    const size_t t = evaluator->eval(*node, rows, sel, u);
                    if (t == 0) continue;
                    for (size_t k = 0; k < t; ++k) matched[sel[k]] = 1;
                    size_t still = 0;
                    for (size_t k = 0; k < u; ++k) {
                        const uint16_t i = undecided[k];
                        undecided[still] = i;
                        still += matched[i] == 0 ? 1 : 0;
                    }
                    u = still;
                }
                pack_flags(matched, kept);
            }
        } catch (...) {
            std::memset(kept, 0, sizeof kept);
            if (!select_by_rows(plan, table, rows, start, count, kept, failure)) return selected;
        }
        std::memcpy(bits + start / 64, kept, sizeof kept);
        selected += popcount(kept);
    }
    return selected;
}

// Rows first .. last - 1 of the view (first a multiple of run_rows), as select_block does for a
// list of them; with `list` (a row list kept as a bitmap) only the rows it holds: its bits are the
// rows still to decide, so the matching view rows come out as bits in the list's (ascending)
// order. Rows outside the list are never evaluated, also row by row after a failure. Failures
// are recorded at their view row, which orders them as their list positions would.
size_t select_all_block(const std::vector<std::unique_ptr<plan_node>>& plan, table::dm_table& table,
                        const dm_row_bitmap* list, size_t first, size_t last, uint64_t* bits,
                        dm_failure_holder& failure) {
    auto evaluator = std::make_unique<mask_evaluator>(table);
    size_t selected = 0;
    for (size_t start = first; start < last; start += run_rows) {
        if (failure.before(start)) return selected;
        const size_t count = std::min(run_rows, last - start);
        run_mask taken = {};
        if (list == nullptr) {
            for (size_t k = 0; k < count; ++k) taken[k / 64] |= uint64_t{1} << (k % 64);
        } else {
            for (size_t w = 0; w < run_words && start / 64 + w < list->word_count(); ++w) {
                taken[w] = list->words()[start / 64 + w];
            }
        }
        run_mask matched = {};
        if (any(taken)) {
            run_mask undecided;
            std::memcpy(undecided, taken, sizeof undecided);
            try {
                for (const auto& node : plan) {
                    if (!any(undecided)) break;
                    run_mask alive;
                    std::memcpy(alive, undecided, sizeof alive);
                    evaluator->eval(*node, start, count, alive);
                    for (size_t w = 0; w < run_words; ++w) {
                        matched[w] |= alive[w];
                        undecided[w] &= ~alive[w];
                    }
                }
            } catch (...) {
                // Row by row, as select_by_rows does, over the rows taken.
                std::memset(matched, 0, sizeof matched);
                for (size_t w = 0; w < run_words; ++w) {
                    for (uint64_t word = taken[w]; word != 0; word &= word - 1) {
                        const size_t k = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                        try {
                            for (const auto& node : plan) {
                                if (row_matches(*node, table, start + k)) {
                                    matched[w] |= uint64_t{1} << (k % 64);
                                    break;
                                }
                            }
                        } catch (...) {
                            failure.record(start + k, std::current_exception());
                            return selected;
                        }
                    }
                }
            }
        }
        std::memcpy(bits + start / 64, matched, sizeof matched);
        selected += popcount(matched);
    }
    return selected;
}

// The selected elements of words first_word .. last_word - 1 of bits, in order, from out on:
// the elements of source_rows at the set positions, or (source_rows null) the positions.
void fill_block(const uint64_t* bits, size_t first_word, size_t last_word,
                const std::vector<size_t>* source_rows, size_t* out) {
    if (source_rows != nullptr) {
        const size_t* rows = source_rows->data();
        for (size_t w = first_word; w < last_word; ++w) {
            for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
                *out++ = rows[w * 64 + static_cast<size_t>(__builtin_ctzll(word))];
            }
        }
    } else {
        for (size_t w = first_word; w < last_word; ++w) {
            for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
                *out++ = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
            }
        }
    }
}

using plan_list = std::vector<std::unique_ptr<plan_node>>;

// The share [begin, end) of 0 .. total - 1 of thread k of threads: equal parts, the first
// total % threads one longer.
inline std::pair<size_t, size_t> share(size_t total, size_t k, size_t threads) {
    const size_t begin = total / threads * k + std::min(k, total % threads);
    return {begin, begin + total / threads + (k < total % threads ? 1 : 0)};
}

// Block boundaries and counts before the threads fill them: every block empty at the end, as
// those of threads that do not run stay.
void start_blocks(std::vector<size_t>& first_unit, std::vector<size_t>& counts, size_t units) {
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(first_unit.begin(), first_unit.end(), units);
    first_unit[0] = 0;
}

// A list holding one row of the view in eight or more is decided over the view (see
// decide_over_view); a shorter one reads its rows where they are.
inline bool decided_over_view(size_t list_length, size_t view_rows) {
    return list_length >= 2 * run_rows && list_length >= view_rows / 8;
}

// Decides the positions of a long list through the view's rows instead of in the list's order,
// in which a sorted list reads its rows scattered over the columns: its rows are marked in a
// bitmap of the view's n rows, that bitmap is walked as a kept bitmap row list is (the columns read
// in order by masked runs, rows outside the list never evaluated), and each position of the list
// then takes the result of its row. bits and counts are filled over the list's positions as the
// walk along the list fills them, blocks of whole runs split among the threads as first_unit says
// (first_unit[k + 1] the end of block k). A row evaluates alike wherever it is met, so the
// selection is the walk along the list's. False when the walk cannot stand for it: an element of
// the list is not a row of the view, or a row failed (the walk along the list then reports the
// failure at the lowest failing position); bits, counts and first_unit are then to be filled anew.
// prepared (the table the plan was built on) goes to thread 0 when not null. With count_only and
// no row twice in the list, the count is that of the matching rows: counts[0] gets it, and bits is
// left as it is.
bool decide_over_view(const plan_list& plan, const dm_table_opener& open,
                      std::unique_ptr<table::dm_table>& prepared, const std::vector<size_t>& list,
                      size_t n, size_t thread_num, bool count_only, uint64_t* bits,
                      std::vector<size_t>& first_unit, std::vector<size_t>& counts) {
    const size_t m = list.size();
    const size_t words = (n + 63) / 64;
    dm_row_bitmap marked(n);
    // Each marking thread marks its share of the list in words of its own (thread 0 in marked),
    // which are then merged into marked word range by word range. A few threads keep up with the
    // memory; more would only add words of their own.
    const size_t markers = std::min<size_t>(thread_num, 4);
    std::vector<uint64_t> partial((markers - 1) * words, 0);
    std::atomic<bool> outside{false};
#pragma omp parallel num_threads(static_cast <int>(markers))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        uint64_t* own = k == 0 ? marked.words() : partial.data() + (k - 1) * words;
        const auto [begin, end] = share(m, k, threads);
        for (size_t p = begin; p < end; ++p) {
            const size_t row = list[p];
            if (row >= n) {
                outside.store(true, std::memory_order_relaxed);
                break;
            }
            own[row >> 6] |= uint64_t{1} << (row & 63);
        }
    }
    if (outside.load(std::memory_order_relaxed)) return false;
    std::atomic<size_t> distinct{0};
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const auto [first_word, last_word] = share(words, static_cast<size_t>(omp_get_thread_num()),
                                                   static_cast<size_t>(omp_get_num_threads()));
        uint64_t* merged = marked.words();
        for (size_t t = 1; t < markers; ++t) {
            const uint64_t* from = partial.data() + (t - 1) * words;
            for (size_t w = first_word; w < last_word; ++w) merged[w] |= from[w];
        }
        size_t rows = 0;
        for (size_t w = first_word; w < last_word; ++w) {
            rows += static_cast<size_t>(__builtin_popcountll(merged[w]));
        }
        distinct.fetch_add(rows, std::memory_order_relaxed);
    }
    std::vector<uint64_t>().swap(partial);

    const size_t view_units = (n + run_rows - 1) / run_rows;
    const std::unique_ptr<uint64_t[]> matched(new uint64_t[view_units * run_words]);
    dm_failure_holder failure;
    std::atomic<size_t> rows_selected{0};
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const auto [begin, end] = share(view_units, k, static_cast<size_t>(omp_get_num_threads()));
        const size_t first = std::min(n, begin * run_rows);
        const size_t last = std::min(n, end * run_rows);
        try {
            std::unique_ptr<table::dm_table> table =
                k == 0 && prepared ? std::move(prepared) : open();
            rows_selected.fetch_add(
                select_all_block(plan, *table, &marked, first, last, matched.get(), failure),
                std::memory_order_relaxed);
        } catch (...) {
            failure.record(first, std::current_exception());
        }
    }
    if (failure.failed()) return false;

    const size_t units = (m + run_rows - 1) / run_rows;
    start_blocks(first_unit, counts, units);
    if (count_only && distinct.load(std::memory_order_relaxed) == m) {
        counts[0] = rows_selected.load(std::memory_order_relaxed);
        return true;
    }
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const auto [begin, end] = share(units, k, static_cast<size_t>(omp_get_num_threads()));
        first_unit[k + 1] = end;
        const uint64_t* rows_matched = matched.get();
        size_t selected = 0;
        for (size_t unit = begin; unit < end; ++unit) {
            const size_t start = unit * run_rows;
            const size_t count = std::min(run_rows, m - start);
            run_mask kept = {};
            for (size_t i = 0; i < count; ++i) {
                const size_t row = list[start + i];
                const uint64_t hit = (rows_matched[row >> 6] >> (row & 63)) & 1u;
                kept[i / 64] |= hit << (i % 64);
            }
            std::memcpy(bits + start / 64, kept, sizeof kept);
            selected += popcount(kept);
        }
        counts[k] = selected;
    }
    return true;
}

}  // namespace

dm_selector::dm_selector(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_selector::dm_selector(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_selector::~dm_selector() = default;

dm_table_opener dm_selector::opener() {
    return m_opener ? m_opener : open_proxy_table(m_proxy_id);
}

void dm_selector::select(const dm_selector_condition_list& conditions,
                         const std::vector<size_t>& source_rows, std::vector<size_t>& selected) {
    std::vector<dm_selector_condition*> list;
    list.reserve(conditions.size());
    for (const auto& c : conditions) list.push_back(c.get());
    select(list, source_rows, selected);
}

void dm_selector::select(const std::vector<dm_selector_condition*>& conditions,
                         const std::vector<size_t>& source_rows, std::vector<size_t>& selected) {
    selected.clear();
    run(conditions, source{&source_rows, nullptr}, &selected);
}

void dm_selector::select_all_rows(const std::vector<dm_selector_condition*>& conditions,
                                  std::vector<size_t>& selected) {
    selected.clear();
    run(conditions, source{}, &selected);
}

size_t dm_selector::count(const std::vector<dm_selector_condition*>& conditions,
                          const std::vector<size_t>& source_rows) {
    return run(conditions, source{&source_rows, nullptr}, nullptr);
}

size_t dm_selector::count_all_rows(const std::vector<dm_selector_condition*>& conditions) {
    return run(conditions, source{}, nullptr);
}

void dm_selector::select(const std::vector<dm_selector_condition*>& conditions,
                         const dm_row_bitmap& source_rows, std::vector<size_t>& selected) {
    selected.clear();
    run(conditions, source{nullptr, &source_rows}, &selected);
}

size_t dm_selector::count(const std::vector<dm_selector_condition*>& conditions,
                          const dm_row_bitmap& source_rows) {
    return run(conditions, source{nullptr, &source_rows}, nullptr);
}

size_t dm_selector::run(const std::vector<dm_selector_condition*>& conditions, source source_rows,
                        std::vector<size_t>* selected) {
    const bool listed = source_rows.list != nullptr || source_rows.bitmap != nullptr;
    if (listed) {
        DM_LOG(trace) << "dm_selector::select(conds=" << conditions.size() << ", source_row_idxes="
                      << (source_rows.list != nullptr ? source_rows.list->size()
                                                      : source_rows.bitmap->size())
                      << ")";
    }
    if (conditions.empty()) return 0;
    const dm_table_opener open = opener();
    const size_t thread_num = std::max<size_t>(1, get_thread_num());

    // Prepared on this thread before any other thread sees the conditions; the table goes on to
    // thread 0.
    std::unique_ptr<table::dm_table> prepared = open();
    plan_builder builder(*prepared);
    std::vector<std::unique_ptr<plan_node>> plan;
    plan.reserve(conditions.size());
    for (dm_selector_condition* c : conditions) plan.push_back(builder.build(c));

    // Over a bitmap the runs are those of the view's rows, and so are the bits of the output.
    const size_t m = source_rows.list != nullptr     ? source_rows.list->size()
                     : source_rows.bitmap != nullptr ? source_rows.bitmap->universe()
                                                     : prepared->get_row_num();
    if (!listed) {
        DM_LOG(trace) << "dm_selector::select(conds=" << conditions.size()
                      << ", source_row_idxes=" << m << ")";
    }
    // The blocks are whole runs (the last one excepted), so that each run owns its words of the
    // bitmap of the positions selected; every run writes all of its words.
    const size_t units = (m + run_rows - 1) / run_rows;
    const std::unique_ptr<uint64_t[]> bits(new uint64_t[units * run_words]);
    std::vector<size_t> first_unit(thread_num + 1);
    std::vector<size_t> counts(thread_num);
    const size_t view_rows = prepared->get_row_num();
    const bool decided =
        source_rows.list != nullptr && decided_over_view(m, view_rows) &&
        decide_over_view(plan, open, prepared, *source_rows.list, view_rows, thread_num,
                         selected == nullptr, bits.get(), first_unit, counts);
    if (!decided) {
        dm_failure_holder failure;
        start_blocks(first_unit, counts, units);
#pragma omp parallel num_threads(static_cast <int>(thread_num))
        {
            const size_t k = static_cast<size_t>(omp_get_thread_num());
            const auto [begin, end] = share(units, k, static_cast<size_t>(omp_get_num_threads()));
            first_unit[k + 1] = end;
            const size_t first = std::min(m, begin * run_rows);
            const size_t last = std::min(m, end * run_rows);
            try {
                std::unique_ptr<table::dm_table> table =
                    k == 0 && prepared ? std::move(prepared) : open();
                counts[k] = source_rows.list != nullptr
                                ? select_block(plan, *table, *source_rows.list, first, last,
                                               bits.get(), failure)
                                : select_all_block(plan, *table, source_rows.bitmap, first, last,
                                                   bits.get(), failure);
            } catch (...) {
                // Opening the thread's table failed: no position of this thread ran.
                failure.record(first, std::current_exception());
            }
        }
        if (std::exception_ptr e = failure.get()) std::rethrow_exception(e);
    }
    // Block b (of the threads that ran) starts at offsets[b] of the output.
    std::vector<size_t> offsets(thread_num + 1, 0);
    for (size_t b = 0; b < thread_num; ++b) offsets[b + 1] = offsets[b] + counts[b];
    const size_t total = offsets[thread_num];
    if (selected == nullptr || total == 0) return total;

    platform::reserve_with_huge_pages(*selected, total);
    selected->resize(total);
    size_t* out = selected->data();
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        for (size_t b = static_cast<size_t>(omp_get_thread_num()); b < thread_num; b += threads) {
            if (counts[b] == 0) continue;
            fill_block(bits.get(), first_unit[b] * run_words, first_unit[b + 1] * run_words,
                       source_rows.list, out + offsets[b]);
        }
    }
    return total;
}

}  // namespace qel::dm::processor::selector
