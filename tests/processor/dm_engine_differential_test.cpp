// The filter engine and the sorter against a plain implementation of their procedures written
// here: conditions evaluated row by row through the per-cell getters (blocks per thread, the
// first failure stops), and the chunked merge sort with per-cell comparisons. Random small
// column files with ties, missing values, NaN and several dictionaries; random condition lists
// (dm_or included, failing ones included) and key lists; 1, 2, 3 and 6 threads. Both sides must
// fail with the same failure, or give the same rows (the filter's bitmap form too).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "processor/dm_engine_outcome.h"
#include "processor/dm_engine_test_table.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/filter/dm_ecma_regex.h"
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/sorter/dm_sorter.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using namespace qel::dm::processor;
using namespace qel::dm::processor::filter;
using namespace qel::dm::processor::sorter;
using qel::dm::table::category_t;
using qel::dm::table::dm_table;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::engine_column;
using qel::dm::test::missing_real;
using qel::dm::util::dm_exception;
using rows_t = std::vector<size_t>;

using outcome = qel::dm::test::engine_outcome;

// Turns a procedure that fills a row list or throws into an outcome, so that both sides can be
// compared as values.
template <class F>
outcome run(F&& f) {
    return qel::dm::test::run_engine(std::forward<F>(f));
}

// A failure of the plain matching rules.
[[noreturn]] void fail(const std::string& message) {
    throw dm_exception("DM_RPC_FILTER_FAILED_EXECUTION", message);
}

// ---- the plain filter -------------------------------------------------------------------------

bool plain_match(const dm_filter_condition& c, dm_table& t, size_t row) {
    const int id = c.type_id();
    // A dm_or is handled before a column is looked up. Its children are tried in order and the
    // first match ends the search, so a child that would fail goes unnoticed behind one that
    // matches. Without children it matches nothing.
    if (id == 11) {
        for (const auto& child : static_cast<const dm_or&>(c).get_conditions()) {
            if (plain_match(*child, t, row)) return true;
        }
        return false;
    }
    const size_t col = c.get_column_index();
    const int type = t.get_column_type(col);
    // The value type says which value the condition carries: the branches below read the integer
    // for 10, the real for 20 and the text for 40.
    const int vt = c.get_value_type();
    const std::string& sval = c.get_sval();
    // For the conditions that demand a text: a column of another type and a missing text end in
    // the same failure.
    auto text_of = [&](const char* name) {
        std::string s;
        if (type != category_t || !t.get_category_value(row, col, s)) {
            fail(std::string("fail to ") + name + "::matches(): column index=" +
                 std::to_string(col) + " row index=" + std::to_string(row));
        }
        return s;
    };
    switch (id) {
        case 20:
        case 21: {
            const bool want_equal = id == 20;
            if (type == int_t || type == double_t) {
                double dv = 0;
                int64_t iv = 0;
                bool present;
                if (type == int_t) {
                    present = t.get_int(row, col, iv);
                } else {
                    present = t.get_double(row, col, dv);
                }
                // A missing cell matches neither == nor !=. This comes before the check of the
                // value type, so a text value on a number column fails only at a row whose cell is
                // present.
                if (!present) return false;
                if (vt != 10 && vt != 20) fail("unsupported value type=" + std::to_string(vt));
                bool eq;
                if (type == int_t) {
                    eq = vt == 10 ? iv == c.get_ival() : static_cast<double>(iv) == c.get_dval();
                } else {
                    eq = dv == (vt == 10 ? static_cast<double>(c.get_ival()) : c.get_dval());
                }
                return eq == want_equal;
            }
            if (type == category_t) {
                // Here the order is the other way round: an unsuitable value fails before the cell
                // is read, even when the text is missing.
                if (vt != 40) fail("unsupported value type=" + std::to_string(vt));
                std::string s;
                if (!t.get_category_value(row, col, s)) return false;
                return (s == sval) == want_equal;
            }
            return false;
        }
        case 40:
        case 41:
        case 42:
        case 43: {
            // Ordering a text column fails without a look at the cell, while a text value on a
            // number column simply matches no row (the returns further down).
            if (type != int_t && type != double_t) {
                fail("unsupported column type=" + std::to_string(col));
            }
            int cmp;  // -1, 0, 1, or 2 for no comparison
            if (type == int_t) {
                int64_t v = 0;
                if (!t.get_int(row, col, v)) return false;
                if (vt == 10) {
                    cmp = v < c.get_ival() ? -1 : (v > c.get_ival() ? 1 : 0);
                } else if (vt == 20) {
                    const double d = static_cast<double>(v), x = c.get_dval();
                    // NaN fails all three comparisons and ends as 2, which none of >, >=, < and <=
                    // accepts below.
                    cmp = d < x ? -1 : (d > x ? 1 : (d == x ? 0 : 2));
                } else {
                    return false;
                }
            } else {
                double d = 0;
                if (!t.get_double(row, col, d)) return false;
                if (vt != 10 && vt != 20) return false;
                const double x = vt == 10 ? static_cast<double>(c.get_ival()) : c.get_dval();
                cmp = d < x ? -1 : (d > x ? 1 : (d == x ? 0 : 2));
            }
            switch (id) {
                case 40:
                    return cmp == 1;
                case 41:
                    return cmp == 1 || cmp == 0;
                case 42:
                    return cmp == -1;
                default:
                    return cmp == -1 || cmp == 0;
            }
        }
        case 50: {
            // This condition is lenient where the next three are strict: another column type or a
            // missing text gives no match instead of a failure.
            if (type != category_t) return false;
            std::string s;
            if (!t.get_category_value(row, col, s)) return false;
            return s.find(sval) != std::string::npos;
        }
        case 31: {
            const std::string s = text_of("dm_starts_with");
            return s.compare(0, sval.size(), sval) == 0 && s.size() >= sval.size();
        }
        case 32: {
            const std::string s = text_of("dm_ends_with");
            // The length test must come first: for a text shorter than sval the subtraction would
            // wrap around and compare would throw std::out_of_range.
            return s.size() >= sval.size() &&
                   s.compare(s.size() - sval.size(), sval.size(), sval) == 0;
        }
        case 30: {
            const std::string s = text_of("dm_regex");
            // The whole text must fit the pattern. The pattern is compiled for each row that gets
            // here, so one that cannot be compiled causes no failure in an empty table or behind a
            // condition that has already said no.
            return boost::regex_match(s, compile_ecma_regex(sval));
        }
    }
    ADD_FAILURE() << "unknown type " << id;
    return false;
}

// Blocks per thread in thread order; a thread that meets a failure stops, and every later block
// is skipped (the threads run one after another here).
outcome plain_filter(const dm_engine_test_table& table,
                     const std::vector<dm_filter_condition*>& conditions, size_t threads) {
    return run([&](rows_t& rows) {
        auto t = table.open();
        const size_t n = t->get_row_num();
        if (conditions.empty()) {
            for (size_t r = 0; r < n; ++r) rows.push_back(r);
            return;
        }
        for (size_t k = 0; k < threads; ++k) {
            // With 10 rows and 3 threads the blocks are 0-2, 3-5 and 6-9; with 2 rows the first
            // block is empty. Together the blocks cover each row once in ascending order, so the
            // plain result is the same for every thread number.
            for (size_t r = n * k / threads; r < n * (k + 1) / threads; ++r) {
                bool keep = true;
                for (const dm_filter_condition* c : conditions) {
                    // The first condition that says no ends the row, so a later one that would
                    // fail on it is not evaluated. The order of the list therefore decides whether
                    // there is a failure.
                    if (!plain_match(*c, *t, r)) {
                        keep = false;
                        break;
                    }
                }
                if (keep) rows.push_back(r);
            }
        }
    });
}

// ---- the plain sorter -------------------------------------------------------------------------

struct plain_key {
    // Position of the column in the table. In a list of keys a later key counts only where all
    // earlier ones tie.
    size_t column;
    // Reverses the order of the present values only; missing numbers come last either way.
    bool descending;
};

// Gives each dictionary id of a text column its place in the order of the texts. For ids 0, 1, 2
// with the texts b, a, c the ranks are 1, 0, 2 ascending and 1, 2, 0 descending.
std::vector<size_t> plain_ranks(dm_table& t, size_t col, bool descending) {
    const size_t n = t.get_category_num(col);
    std::vector<std::pair<std::string, int>> pairs(n);
    for (size_t id = 0; id < n; ++id) {
        t.get_category_id_value(col, static_cast<int>(id), pairs[id].first);
        pairs[id].second = static_cast<int>(id);
    }
    // Stability matters when two ids have the same text: the lower id gets the lower rank in both
    // directions, so rows with these ids are not ties and no later key is asked.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& x, const auto& y) {
        return descending ? x.first > y.first : x.first < y.first;
    });
    std::vector<size_t> rank(n);
    for (size_t r = 0; r < n; ++r) rank[static_cast<size_t>(pairs[r].second)] = r;
    return rank;
}

// Returns 1 when row a goes before row b, -1 when it goes after, and 0 when all keys tie. This
// sign is the reverse of the usual compare functions, and plain_merge relies on it: for the
// ascending integers 3 and 5 the result is 1.
int plain_compare(const std::vector<plain_key>& keys, dm_table& t, size_t a, size_t b) {
    for (const plain_key& k : keys) {
        int c = 0;
        const int type = t.get_column_type(k.column);
        if (type == int_t) {
            int64_t va = 0, vb = 0;
            const bool ha = t.get_int(a, k.column, va), hb = t.get_int(b, k.column, vb);
            if (!ha || !hb) {
                // A present cell goes before a missing one in both directions; two missing cells
                // tie and leave the choice to the next key.
                c = ha == hb ? 0 : (ha ? 1 : -1);
            } else if (va != vb) {
                c = (k.descending ? va > vb : va < vb) ? 1 : -1;
            }
        } else if (type == double_t) {
            double va = 0, vb = 0;
            const bool ha = t.get_double(a, k.column, va), hb = t.get_double(b, k.column, vb);
            if (!ha || !hb) {
                c = ha == hb ? 0 : (ha ? 1 : -1);
            } else if (!(va == vb)) {
                // NaN is unequal to everything and makes both comparisons false, so the answer is
                // -1 whichever row holds it, and later keys are not asked. This is no consistent
                // order: where a NaN row ends up depends on which rows meet in a merge, so the
                // plain sorter has to split and merge in the same way as the sorter under test.
                c = (k.descending ? vb < va : vb > va) ? 1 : -1;
            }
        } else if (type == category_t) {
            const std::vector<size_t> rank = plain_ranks(t, k.column, k.descending);
            int ia = 0, ib = 0;
            t.get_category_id(a, k.column, ia);
            t.get_category_id(b, k.column, ib);
            c = rank[ia] < rank[ib] ? 1 : (rank[ia] > rank[ib] ? -1 : 0);
        } else {
            fail("unsupported column type=" + std::to_string(k.column));
        }
        if (c != 0) return c;
    }
    return 0;
}

// On a tie the row of the second list goes first, so equal rows come out in the reverse of their
// input order: 0, 1, 2, 3 become 1, 0 and 3, 2, and then 3, 2, 1, 0. An empty key list makes all
// rows equal and has the same effect.
rows_t plain_merge(const rows_t& f, const rows_t& s, const std::vector<plain_key>& keys,
                   dm_table& t) {
    rows_t out;
    size_t i = 0, j = 0;
    while (i < f.size() && j < s.size()) {
        if (plain_compare(keys, t, f[i], s[j]) > 0) {
            out.push_back(f[i++]);
        } else {
            out.push_back(s[j++]);
        }
    }
    out.insert(out.end(), f.begin() + i, f.end());
    out.insert(out.end(), s.begin() + j, s.end());
    return out;
}

// Lists of fewer than two rows come back without a comparison, so a sort column that does not
// exist causes no failure for them.
rows_t plain_merge_sort(const rows_t& list, const std::vector<plain_key>& keys, dm_table& t) {
    if (list.size() < 2) return list;
    // With an odd length the second half is the longer one: 5 rows split into 2 and 3. With NaN
    // keys another split could give another order.
    const size_t h = list.size() / 2;
    rows_t first(list.begin(), list.begin() + h), second(list.begin() + h, list.end());
    if (first.size() >= 2) first = plain_merge_sort(first, keys, t);
    if (second.size() >= 2) second = plain_merge_sort(second, keys, t);
    return plain_merge(first, second, keys, t);
}

// Halves the list until it has p chunks, p being a power of two. A single row is not cut again, so
// 3 rows with p = 4 give three chunks, while an empty list is cut into p empty ones.
void plain_split(const rows_t& list, size_t p, std::vector<rows_t>& chunks) {
    if (list.size() == 1 || p == 1) {
        chunks.push_back(list);
        return;
    }
    const size_t h = list.size() / 2;
    plain_split(rows_t(list.begin(), list.begin() + h), p / 2, chunks);
    plain_split(rows_t(list.begin() + h, list.end()), p / 2, chunks);
}

// Merges the chunks lo to hi - 1 as a tree and needs at least one, which plain_split always
// delivers. Of three chunks, the last two are merged first, since c / 2 rounds down to 1.
rows_t plain_merge_chunks(const std::vector<rows_t>& chunks, size_t lo, size_t hi,
                          const std::vector<plain_key>& keys, dm_table& t) {
    const size_t c = hi - lo;
    if (c == 1) return chunks[lo];
    if (c == 2) return plain_merge(chunks[lo], chunks[lo + 1], keys, t);
    return plain_merge(plain_merge_chunks(chunks, lo, lo + c / 2, keys, t),
                       plain_merge_chunks(chunks, lo + c / 2, hi, keys, t), keys, t);
}

outcome plain_sort(const dm_engine_test_table& table, const std::vector<plain_key>& keys,
                   const rows_t& input, size_t threads) {
    return run([&](rows_t& rows) {
        // The number of chunks asked for is the largest power of two not above the thread number:
        // 1, 2, 3 and 6 threads give 1, 2, 2 and 4.
        size_t p = 1;
        while (p * 2 <= threads) p *= 2;
        std::vector<rows_t> chunks;
        plain_split(input, p, chunks);
        for (rows_t& chunk : chunks) {
            auto t = table.open();
            if (chunk.size() != 1) chunk = plain_merge_sort(chunk, keys, *t);
        }
        auto t = table.open();
        rows = plain_merge_chunks(chunks, 0, chunks.size(), keys, *t);
    });
}

// ---- random tables, conditions and keys -------------------------------------------------------

const char* const texts_a[] = {"a", "b", "ab", "ba", "", "abc", "b.a", "aab"};
// The draws below write the array lengths as numbers, so a change to an array needs the same
// change in its % operand: 8 or, for this one, 5.
const char* const texts_b[] = {"x", "xy", "yx", "y", "yy"};
const char* const value_texts[] = {"a", "b", "ab", "", "x", "y", "ba", "zz"};
// The unclosed bracket is no valid expression and can bring failures into the lists. The pattern
// a{2,} fits no whole text of the table, though aab contains a part that fits, which tells a full
// match from a search.
const char* const patterns[] = {"a.*", ".*b", "(a|b)*", "[ab]+", "x?y*", "(", "a{2,}", "b\\.a"};
constexpr size_t column_num = 5;  // i, d, c, c2, small
constexpr size_t bad_column = 7;

std::unique_ptr<dm_engine_test_table> random_table(std::mt19937& rng, bool with_nan) {
    std::uniform_int_distribution<int> rows_d(0, 40);
    const size_t n = static_cast<size_t>(rows_d(rng));
    engine_column i{"i", int_t, {}, {}, {}}, d{"d", double_t, {}, {}, {}},
        c{"c", category_t, {}, {}, {}}, c2{"c2", category_t, {}, {}, {}},
        small{"small", int_t, {}, {}, {}};
    const double reals[] = {-1.5, 0.0, -0.0, 2.0, 2.5, 1e300, -7.0};
    for (size_t r = 0; r < n; ++r) {
        const int x = static_cast<int>(rng() % 10);
        if (x < 2) {
            i.ints.push_back(std::nullopt);
        } else {
            i.ints.push_back(static_cast<int64_t>(rng() % 7) - 3);
        }
        // Of 20 draws, one each gives missing_real and -missing_real, which both stand for a
        // missing cell, and one gives a NaN if with_nan asks for it.
        const int y = static_cast<int>(rng() % 20);
        if (y == 0) {
            d.reals.push_back(missing_real);
        } else if (y == 1) {
            d.reals.push_back(-missing_real);
        } else if (y == 2 && with_nan) {
            d.reals.push_back(std::numeric_limits<double>::quiet_NaN());
        } else {
            d.reals.push_back(reals[rng() % 7]);
        }
        c.texts.push_back(texts_a[rng() % 8]);
        c2.texts.push_back(texts_b[rng() % 5]);
        small.ints.push_back(static_cast<int64_t>(rng() % 2));
    }
    return std::make_unique<dm_engine_test_table>(std::vector<engine_column>{i, d, c, c2, small});
}

size_t random_column(std::mt19937& rng) {
    return rng() % 25 == 0 ? bad_column : rng() % column_num;
}

// A condition of one of the simple classes (kind 0..8: ==, !=, >, >=, <, <=, in, starts_with,
// ends_with) on column col, with the integer (value_kind 0), real (1) or text (2) value.
std::unique_ptr<dm_filter_condition> simple_condition(int kind, size_t col, int value_kind,
                                                      int64_t iv, double dv,
                                                      const std::string& sv) {
    auto make = [&](auto tag) -> std::unique_ptr<dm_filter_condition> {
        using T = typename decltype(tag)::type;
        if (value_kind == 0) return std::make_unique<T>(col, iv);
        if (value_kind == 1) return std::make_unique<T>(col, dv);
        return std::make_unique<T>(col, sv);
    };
    switch (kind) {
        case 0:
            return make(std::type_identity<dm_eq>{});
        case 1:
            return make(std::type_identity<dm_noteq>{});
        case 2:
            return make(std::type_identity<dm_gt>{});
        case 3:
            return make(std::type_identity<dm_gteq>{});
        case 4:
            return make(std::type_identity<dm_lt>{});
        case 5:
            return make(std::type_identity<dm_lteq>{});
        case 6:
            return make(std::type_identity<dm_in>{});
        case 7:
            return make(std::type_identity<dm_starts_with>{});
        default:
            return make(std::type_identity<dm_ends_with>{});
    }
}

std::unique_ptr<dm_filter_condition> random_condition(std::mt19937& rng, int depth) {
    // Kind 10 is a dm_or and can be drawn only at depths 0 and 1, so a dm_or may contain another,
    // but there is no third level and the recursion ends.
    const int kind = static_cast<int>(rng() % (depth < 2 ? 11 : 10));
    if (kind == 10) {
        dm_filter_condition_list children;
        const int count = static_cast<int>(rng() % 4);
        for (int k = 0; k < count; ++k) children.push_back(random_condition(rng, depth + 1));
        return std::make_unique<dm_or>(std::move(children));
    }
    const size_t col = random_column(rng);
    if (kind == 9) {
        return std::make_unique<dm_regex>(col, std::string(patterns[rng() % 8]));
    }
    // Text classes mostly get texts; the others a mix of value kinds.
    const int value_kind = kind >= 6 ? (rng() % 8 == 0 ? 0 : 2) : static_cast<int>(rng() % 3);
    const int64_t iv = static_cast<int64_t>(rng() % 7) - 3;
    // On number columns a NaN as the comparison value makes ==, >, >=, < and <= false for every
    // cell, and != true for every present one.
    const double reals[] = {-1.5, 0.0, 2.0, 2.5, std::numeric_limits<double>::quiet_NaN(), 1.0};
    const double dv = reals[rng() % 6];
    const std::string sv = value_texts[rng() % 8];
    return simple_condition(kind, col, value_kind, iv, dv, sv);
}

class dm_engine_differential : public ::testing::Test {
  protected:
    // The thread number is set through a free function, so without this it would stay in force for
    // later tests, also when an ASSERT leaves a test early.
    void TearDown() override { set_parallel_max_num(1); }

    // The filter, as a list and as a bitmap (the compact form kept for dense lists), against the
    // plain procedure at `threads` threads; what the plain procedure gave.
    template <class Table>
    outcome compare_filter(Table& table, const std::vector<dm_filter_condition*>& raw,
                           size_t threads, const std::string& where) {
        set_parallel_max_num(threads);
        const outcome expected = plain_filter(table, raw, threads);
        const outcome actual =
            run([&](rows_t& rows) { dm_filter(table.opener()).filter(raw, rows); });
        // ASSERT cannot be used in a function that returns a value, so a mismatch does not stop
        // the caller; the callers look at HasFailure() for that.
        EXPECT_EQ(actual, expected) << where << " threads " << threads;
        const outcome as_bitmap = run([&](rows_t& rows) {
            dm_row_bitmap bitmap;
            dm_filter(table.opener()).filter(raw, bitmap);
            bitmap.append_to(rows);
        });
        EXPECT_EQ(as_bitmap, expected) << "bitmap: " << where << " threads " << threads;
        return expected;
    }
};

TEST_F(dm_engine_differential, filter_matches_the_plain_procedure) {
    std::mt19937 rng(20261216);
    // 120 rounds of 8 lists at 4 thread numbers make 3840 comparisons, so the limits at the end
    // demand more than 192 failures and fewer than 2880.
    size_t compared = 0, failures = 0;
    for (int round = 0; round < 120; ++round) {
        auto table = random_table(rng, round % 2 == 0);
        for (int list = 0; list < 8; ++list) {
            dm_filter_condition_list conditions;
            const int count = static_cast<int>(rng() % 4);
            for (int k = 0; k < count; ++k) conditions.push_back(random_condition(rng, 0));
            std::vector<dm_filter_condition*> raw;
            for (auto& c : conditions) raw.push_back(c.get());
            for (size_t threads : {1, 2, 3, 6}) {
                const outcome expected = compare_filter(
                    *table, raw, threads,
                    "round " + std::to_string(round) + " list " + std::to_string(list));
                if (HasFailure()) return;
                ++compared;
                failures += expected.failed ? 1 : 0;
            }
        }
    }
    // The random lists exercise both outcomes.
    EXPECT_GT(failures, compared / 20);
    EXPECT_LT(failures, compared * 3 / 4);
}

// ---- values at the edges ---------------------------------------------------------------------

// Integers at the edges of 32 bits (-2147483648 is the missing value) and reals around them, with
// NaN and the infinities of missing cells; comparison values at, between and beyond them.
const int64_t edge_cells[] = {-2147483647, -2147483646, -2, -1, 0, 1, 2, 2147483646, 2147483647};
// The values outside 32 bits must compare as they are and not wrap: -2147483649 cut to 32 bits
// would be 2147483647, which the cells do hold.
const int64_t edge_int_values[] = {std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(),
                                   -2147483649,
                                   -2147483648,
                                   -2147483647,
                                   -2147483646,
                                   -1,
                                   0,
                                   1,
                                   2147483646,
                                   2147483647,
                                   2147483648};
// These serve both as cells and as comparison values. The halves lie between two integers, where <
// and <= agree for an integer cell, and 5e-324 is the smallest positive double, which must stay
// apart from 0.
const double edge_reals[] = {std::numeric_limits<double>::quiet_NaN(),
                             -0.0,
                             0.0,
                             0.5,
                             -0.5,
                             1.0,
                             -1.0,
                             2147483646.5,
                             2147483647.0,
                             2147483647.5,
                             2147483648.0,
                             -2147483646.5,
                             -2147483647.0,
                             -2147483647.5,
                             -2147483648.0,
                             -2147483648.5,
                             1e300,
                             -1e300,
                             5e-324,
                             missing_real,
                             -missing_real};

// Long enough for several runs of 256 rows, with ends inside a run and inside 64 rows.
std::unique_ptr<dm_engine_test_table> edge_table(std::mt19937& rng) {
    // Apart from the single row, these lie at or next to multiples of 64 and 256. One table in
    // three takes such a length, the others have 300 to 799 rows.
    const size_t lengths[] = {1, 63, 64, 65, 255, 256, 257, 513};
    const size_t n = rng() % 3 == 0 ? lengths[rng() % 8] : 300 + rng() % 500;
    engine_column i{"i", int_t, {}, {}, {}}, d{"d", double_t, {}, {}, {}},
        c{"c", category_t, {}, {}, {}};
    // Runs of one kind of cell now and then, so that whole words match or fail together.
    const bool blocks = rng() % 2 == 0;
    size_t kind = 0;
    for (size_t r = 0; r < n; ++r) {
        // With blocks, one draw holds for 64 rows and for all three columns; without them each row
        // draws anew, and each cell below once more.
        if (!blocks || r % 64 == 0) kind = rng();
        if (kind % 8 == 0) {
            i.ints.push_back(std::nullopt);
        } else {
            i.ints.push_back(edge_cells[(blocks ? kind : rng()) % 9]);
        }
        d.reals.push_back(edge_reals[(blocks ? kind : rng()) % 21]);
        c.texts.push_back(texts_a[(blocks ? kind : rng()) % 8]);
    }
    return std::make_unique<dm_engine_test_table>(std::vector<engine_column>{i, d, c});
}

// A number comparison on i or d, a text condition on c now and then, or a dm_or (nested up to
// four levels) of such.
std::unique_ptr<dm_filter_condition> edge_condition(std::mt19937& rng, int depth) {
    const unsigned kind = rng() % 16;
    // At depth 4, kind 15 falls through to the text conditions, which ends the recursion.
    if (kind == 15 && depth < 4) {
        dm_filter_condition_list children;
        const int count = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < count; ++k) children.push_back(edge_condition(rng, depth + 1));
        return std::make_unique<dm_or>(std::move(children));
    }
    // Kinds 13 to 15 compare texts on column 2, the lower ones numbers on columns 0 and 1. Value
    // and column thus always suit each other, and plain_match has nothing to fail on.
    if (kind >= 13) {
        const std::string text = value_texts[rng() % 8];
        if (kind == 13) return std::make_unique<dm_eq>(size_t{2}, text);
        return std::make_unique<dm_in>(size_t{2}, text);
    }
    const size_t col = rng() % 2;
    const bool int_value = rng() % 2 == 0;
    const int64_t iv = edge_int_values[rng() % 12];
    const double dv = edge_reals[rng() % 21];
    // kind is 0 to 12 here, and % 6 maps it to the six comparisons; the text argument is not used.
    return simple_condition(kind % 6, col, int_value ? 0 : 1, iv, dv, "");
}

TEST_F(dm_engine_differential, filter_at_value_edges_matches_the_plain_procedure) {
    std::mt19937 rng(20261218);
    size_t kept = 0, compared = 0;
    for (int round = 0; round < 60; ++round) {
        auto table = edge_table(rng);
        for (int list = 0; list < 12; ++list) {
            // One to four conditions, often on the same column (a range, or one within another).
            dm_filter_condition_list conditions;
            const int count = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < count; ++k) conditions.push_back(edge_condition(rng, 0));
            std::vector<dm_filter_condition*> raw;
            for (auto& c : conditions) raw.push_back(c.get());
            for (size_t threads : {1, 2, 3, 6}) {
                const outcome expected = compare_filter(
                    *table, raw, threads,
                    "round " + std::to_string(round) + " list " + std::to_string(list));
                if (HasFailure()) return;
                ++compared;
                kept += expected.rows.empty() ? 0 : 1;
            }
        }
    }
    // Both empty and non-empty results.
    EXPECT_GT(kept, compared / 4);
    EXPECT_LT(kept, compared);
}

// count random sort keys (now and then on a column that does not exist), both ways.
void random_keys(std::mt19937& rng, int count, std::vector<plain_key>& plain,
                 dm_sort_condition_list& keys) {
    for (int k = 0; k < count; ++k) {
        // One key in 40 names the column that does not exist. On the plain side it causes a
        // failure only when it is reached: behind an earlier key that leaves no ties it is not
        // read.
        const size_t col = rng() % 40 == 0 ? bad_column : rng() % column_num;
        const bool descending = rng() % 2 == 1;
        plain.push_back({col, descending});
        if (descending) {
            keys.push_back(std::make_unique<dm_dsc>(col));
        } else {
            keys.push_back(std::make_unique<dm_asc>(col));
        }
    }
}

// About four in five of the rows 0..n-1, in order or shuffled.
rows_t random_input(std::mt19937& rng, size_t n, bool shuffled) {
    rows_t input;
    for (size_t r = 0; r < n; ++r) {
        if (rng() % 5 != 0) input.push_back(r);
    }
    // The order of the input matters because tied rows are placed by their position in the list,
    // not by their row number.
    if (shuffled) std::shuffle(input.begin(), input.end(), rng);
    return input;
}

// Whole sorts with 0 to 3 keys. The plain side sorts again for each thread number, because with
// NaN keys the number of chunks can change the order.
TEST_F(dm_engine_differential, sorter_matches_the_plain_procedure) {
    std::mt19937 rng(1216);
    size_t failures = 0, compared = 0;
    for (int round = 0; round < 150; ++round) {
        auto table = random_table(rng, round % 3 != 0);
        const size_t n = table->open()->get_row_num();
        for (int list = 0; list < 6; ++list) {
            std::vector<plain_key> plain;
            dm_sort_condition_list keys;
            random_keys(rng, static_cast<int>(rng() % 4), plain, keys);
            const rows_t input = random_input(rng, n, list % 2 == 1);
            for (size_t threads : {1, 2, 3, 6}) {
                set_parallel_max_num(threads);
                const outcome expected = plain_sort(*table, plain, input, threads);
                const outcome actual = run([&](rows_t& rows) {
                    rows = input;
                    dm_sorter(table->opener()).sort(keys, rows);
                });
                ASSERT_EQ(actual, expected)
                    << "round " << round << " list " << list << " threads " << threads;
                ++compared;
                failures += expected.failed ? 1 : 0;
            }
        }
    }
    EXPECT_GT(failures, 0u);
    // Of 150 * 6 * 4 = 3600 comparisons at least one must end in a failure and fewer than 900 may,
    // so that the orders themselves stay well tested.
    EXPECT_LT(failures, compared / 4);
}

// Random tables, keys and input lists (120 rounds of 4 lists, at 1, 2, 3 and 6 threads), each
// with the plain procedure's whole order of the list: check(table, keys, input, whole, where).
template <class Check>
void for_random_sorts(uint32_t seed, Check&& check) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 120; ++round) {
        auto table = random_table(rng, round % 3 == 0);
        const size_t n = table->open()->get_row_num();
        for (int list = 0; list < 4; ++list) {
            std::vector<plain_key> plain;
            dm_sort_condition_list keys;
            random_keys(rng, 1 + static_cast<int>(rng() % 3), plain, keys);
            const rows_t input = random_input(rng, n, list % 2 == 1);
            for (size_t threads : {1, 2, 3, 6}) {
                set_parallel_max_num(threads);
                const outcome whole = plain_sort(*table, plain, input, threads);
                check(*table, keys, input, whole,
                      "round " + std::to_string(round) + " list " + std::to_string(list) +
                          " threads " + std::to_string(threads));
            }
        }
    }
}

// The first rows of the order (a page near the top) against the beginning of the plain
// procedure's whole order: the same rows, or the same failure, for every count.
TEST_F(dm_engine_differential, first_rows_are_the_beginning_of_the_plain_order) {
    // Counts the requests for 1 to m / 4 rows, of which the test must make more than 100.
    size_t fast = 0;
    for_random_sorts(1218, [&](dm_engine_test_table& table, const dm_sort_condition_list& keys,
                               const rows_t& input, const outcome& whole,
                               const std::string& where) {
        const size_t m = input.size();
        // For m = 32 these are 0, 1, 2, 4, 8, 9, 32 and 37 rows: both sides of a quarter, the
        // whole list and more than there is.
        for (size_t wanted : {size_t{0}, size_t{1}, size_t{2}, m / 8, m / 4, m / 4 + 1, m, m + 5}) {
            outcome expected = whole;
            // A failure of the whole sort is expected unchanged, even for no rows at all; a count
            // beyond the list gives the whole list.
            if (!expected.failed && wanted < m) expected.rows.resize(wanted);
            const outcome actual = run([&](rows_t& rows) {
                dm_sorter(table.opener()).sort_first(keys, input, wanted, rows);
            });
            ASSERT_EQ(actual, expected) << where << " wanted " << wanted;
            fast += wanted > 0 && wanted <= m / 4 ? 1 : 0;
        }
    });
    EXPECT_GT(fast, 100u);
}

// A window anywhere in the order (a page in the middle) against the same slice of the plain
// procedure's whole order: the same rows, or the same failure, for every start and length.
TEST_F(dm_engine_differential, windows_are_slices_of_the_plain_order) {
    size_t selected = 0;
    for_random_sorts(
        1219, [&](dm_engine_test_table& table, const dm_sort_condition_list& keys,
                  const rows_t& input, const outcome& whole, const std::string& where) {
            const size_t m = input.size();
            // min keeps the start from wrapping below 0 when the list has fewer than 3 rows. For m
            // = 32 the windows include the last three rows, a request for 7 rows from 29, starts
            // at and beyond the end, and a length of 0.
            const std::pair<size_t, size_t> windows[] = {{0, 1},
                                                         {m / 2, 10},
                                                         {m / 3, m / 3},
                                                         {m - std::min<size_t>(m, 3), 3},
                                                         {m - std::min<size_t>(m, 3), 7},
                                                         {m, 5},
                                                         {m + 2, 5},
                                                         {1, 0},
                                                         {0, m}};
            for (const auto& window : windows) {
                const size_t start = window.first, count = window.second;
                outcome expected = whole;
                if (!expected.failed) {
                    // The start is cut to m before count is added. With m = 32, start 29 and count
                    // 7 give b = 29 and e = 32; start 34 gives 32 for both, an empty slice.
                    const size_t b = std::min(start, m), e = std::min(m, b + count);
                    expected.rows = rows_t(whole.rows.begin() + static_cast<long>(b),
                                           whole.rows.begin() + static_cast<long>(e));
                }
                const outcome actual = run([&](rows_t& rows) {
                    dm_sorter(table.opener()).sort_window(keys, input, start, count, rows);
                });
                ASSERT_EQ(actual, expected) << where << " start " << start << " count " << count;
                selected += count > 0 && start < m ? 1 : 0;
            }
        });
    EXPECT_GT(selected, 100u);
}

// The table has no NaN and the keys name existing columns, so the plain side gives rows here and
// not a failure.
TEST_F(dm_engine_differential, sorter_on_scattered_rows_of_a_larger_table) {
    // Positions spread over thousands of rows are read as lists of rows rather than runs.
    std::mt19937 rng(77);
    engine_column i{"i", int_t, {}, {}, {}}, d{"d", double_t, {}, {}, {}},
        c{"c", category_t, {}, {}, {}};
    const size_t n = 9000;
    for (size_t r = 0; r < n; ++r) {
        if (rng() % 10 == 0) {
            i.ints.push_back(std::nullopt);
        } else {
            i.ints.push_back(static_cast<int64_t>(rng() % 50));
        }
        d.reals.push_back(rng() % 15 == 0 ? missing_real : static_cast<double>(rng() % 100) / 4);
        c.texts.push_back(texts_a[rng() % 8]);
    }
    dm_engine_test_table table({i, d, c});
    rows_t input;
    // Steps of 1 to 3 over 9000 rows give at least 3000 entries. The 700 rows asked for further
    // down are thus less than a quarter of the list, and resize only ever shortens.
    for (size_t r = 0; r < n; r += 1 + rng() % 3) input.push_back(r);
    std::shuffle(input.begin(), input.end(), rng);
    // Each pair is a column and whether it is descending: the third list sorts by text ascending
    // and then by integer descending.
    const std::vector<std::vector<plain_key>> lists = {
        {{0, false}}, {{1, true}}, {{2, false}, {0, true}}, {{2, true}, {1, false}, {0, false}}};
    for (const auto& plain : lists) {
        dm_sort_condition_list keys;
        for (const plain_key& k : plain) {
            if (k.descending) {
                keys.push_back(std::make_unique<dm_dsc>(k.column));
            } else {
                keys.push_back(std::make_unique<dm_asc>(k.column));
            }
        }
        for (size_t threads : {1, 2}) {
            set_parallel_max_num(threads);
            const outcome expected = plain_sort(table, plain, input, threads);
            const outcome actual = run([&](rows_t& rows) {
                rows = input;
                dm_sorter(table.opener()).sort(keys, rows);
            });
            ASSERT_EQ(actual, expected) << plain.size() << " keys, threads " << threads;
            for (size_t wanted : {size_t{10}, size_t{700}}) {
                outcome first = expected;
                first.rows.resize(wanted);
                EXPECT_EQ(run([&](rows_t& rows) {
                              dm_sorter(table.opener()).sort_first(keys, input, wanted, rows);
                          }),
                          first)
                    << plain.size() << " keys, threads " << threads << ", first " << wanted;
            }
        }
    }
}

}  // namespace
