// The filter conditions' matching rules and failures, and the filter engine: blocks per thread,
// failures raised only by rows that reach the failing condition, regular expressions on long
// texts, the engine bound to a proxy.
#include "qel/dm/processor/filter/dm_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/util/dm_exception.h"
#include "support/dm_log_capture.h"

namespace {

using namespace qel::dm::processor;
using namespace qel::dm::processor::filter;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::engine_column;
using qel::dm::test::missing_real;
using qel::dm::util::dm_exception;
using rows_t = std::vector<size_t>;

// NaN differs from each value, itself included, so a cell holding it fails ==, > and <= but passes
// !=. The rules treat it as a value and not as missing: noteq_real_nan_unequal keeps row 3 of
// column d.
const double nan = std::numeric_limits<double>::quiet_NaN();

// i: int, d: real, c: category, c2: category
const dm_engine_test_table& rules_table() {
    // The column file is written once, on the first call, and stays for the whole test run,
    // because the table object owns its temporary folder. The expected row numbers in the cases
    // index these eight rows, so a change to a cell means checking each case that uses its column.
    static const dm_engine_test_table t({
        {"i", int_t, {2, std::nullopt, 5, -3, 7, 2, 0, std::nullopt}, {}, {}},
        {"d", double_t, {}, {2.0, -missing_real, 5.5, nan, missing_real, -0.0, 0.0, 2.0}, {}},
        {"c", category_t, {}, {}, {"a", "b", "ab", "xaby", "", "a", "ba", "b"}},
        {"c2", category_t, {}, {}, {"x", "y", "x", "y", "x", "y", "x", "y"}},
    });
    return t;
}

using make_fn = std::function<dm_filter_condition_list()>;

// Returns a maker and not a list, since a test needs several equal lists and a condition cannot be
// shared: the list owns it and it stores the column type on first use. V is deduced from the
// argument, so int64_t{2}, 2.0 and s("2") give the condition an integer, a real or a text value.
template <class T, class V>
make_fn one(size_t column, V value) {
    return [=] {
        dm_filter_condition_list l;
        l.push_back(std::make_unique<T>(column, value));
        return l;
    };
}

// Joins the conditions of the parts into one flat list, which the engine reads as "and". The order
// is kept and matters: a condition later in the list is not evaluated for a row that an earlier
// one rejected.
make_fn all_of(std::vector<make_fn> parts) {
    return [=] {
        dm_filter_condition_list l;
        for (const auto& p : parts) {
            for (auto& c : p()) l.push_back(std::move(c));
        }
        return l;
    };
}

// Wraps the conditions of the parts as alternatives of a single dm_or. A part that yields several
// conditions is flattened, so any_of({all_of({A, B}), C}) means A or B or C, not (A and B) or C.
make_fn any_of(std::vector<make_fn> parts) {
    return [=] {
        dm_filter_condition_list children;
        for (const auto& p : parts) {
            for (auto& c : p()) children.push_back(std::move(c));
        }
        dm_filter_condition_list l;
        // The children are owned through unique_ptr, so they can only be moved into the dm_or.
        l.push_back(std::make_unique<dm_or>(std::move(children)));
        return l;
    };
}

// Makes a std::string from a literal, so that one() deduces a text value and not a char pointer.
const std::string s(const char* t) {
    return t;
}

// One condition list with its expected result. The cases are aggregates filled by position, so the
// order of the fields is part of their meaning. With a message set, the test ignores rows; without
// one, it ignores log.
struct rule_case {
    const char* name;
    make_fn make;
    rows_t rows;                // when no failure
    // Compared with the last message of the exception. Its wording can differ from that of the log
    // line, for example "type=40" against "type: 40", so the two are given separately.
    const char* message;        // the failure's message, or null
    const char* log = nullptr;  // the error log line of the failure
};

// The code expected on failures raised while rows are evaluated. A bad column index is exempt from
// this check.
const char* const fails = "DM_RPC_FILTER_FAILED_EXECUTION";

// Missing cells, rows 1 and 7 of i and rows 1 and 4 of d, match no comparison, not even !=: i != 5
// gives 0, 3, 4, 5, 6. Nor can the missing markers be searched for as values. A text value makes
// == fail on a numeric column, while > and < just match nothing.
std::vector<rule_case> rule_cases() {
    // Some results by hand: i > 2 keeps 5 and 7, rows 2 and 4. The value "b" under dm_in is a
    // substring, so "ab", "xaby" and "ba" match too, while dm_regex must cover the whole text:
    // "ab" matches row 2, and ".*ab.*" adds row 3. In or_mixed_columns, i > 5 gives row 4 and c2
    // == "y" gives 1, 3, 5, 7, so rows with a missing i still get in through the second child.
    return {
        {"eq_int_int", one<dm_eq>(0, int64_t{2}), {0, 5}, nullptr},
        {"eq_int_real", one<dm_eq>(0, 2.0), {0, 5}, nullptr},
        {"eq_int_text",
         one<dm_eq>(0, s("2")),
         {},
         "unsupported value type=40",
         "unsupported value type: 40"},
        {"noteq_int_missing_excluded", one<dm_noteq>(0, int64_t{5}), {0, 3, 4, 5, 6}, nullptr},
        {"noteq_int_real", one<dm_noteq>(0, 2.5), {0, 2, 3, 4, 5, 6}, nullptr},
        {"eq_real_real", one<dm_eq>(1, 2.0), {0, 7}, nullptr},
        {"eq_real_int_signed_zero", one<dm_eq>(1, int64_t{0}), {5, 6}, nullptr},
        {"noteq_real_nan_unequal", one<dm_noteq>(1, 2.0), {2, 3, 5, 6}, nullptr},
        {"eq_real_text", one<dm_eq>(1, s("x")), {}, "unsupported value type=40"},
        {"eq_text", one<dm_eq>(2, s("a")), {0, 5}, nullptr},
        {"eq_text_prefix_is_not_equal", one<dm_eq>(2, s("x")), {}, nullptr},
        {"noteq_text", one<dm_noteq>(2, s("a")), {1, 2, 3, 4, 6, 7}, nullptr},
        {"eq_category_int", one<dm_eq>(2, int64_t{1}), {}, "unsupported value type=10"},
        {"noteq_category_real",
         one<dm_noteq>(2, 1.0),
         {},
         "unsupported value type=20",
         "unsupported value type: 20"},
        {"gt_int", one<dm_gt>(0, int64_t{2}), {2, 4}, nullptr},
        {"gteq_int", one<dm_gteq>(0, int64_t{2}), {0, 2, 4, 5}, nullptr},
        {"lt_int", one<dm_lt>(0, int64_t{2}), {3, 6}, nullptr},
        {"lteq_int", one<dm_lteq>(0, int64_t{2}), {0, 3, 5, 6}, nullptr},
        {"gt_int_real", one<dm_gt>(0, 1.5), {0, 2, 4, 5}, nullptr},
        {"gt_int_text", one<dm_gt>(0, s("1")), {}, nullptr},
        {"lt_real_text_no_failure", one<dm_lt>(1, s("1")), {}, nullptr},
        {"gt_real_nan_false", one<dm_gt>(1, 0.0), {0, 2, 7}, nullptr},
        {"lteq_real_int", one<dm_lteq>(1, int64_t{0}), {5, 6}, nullptr},
        {"gteq_real_nan_value", one<dm_gteq>(1, nan), {}, nullptr},
        {"gt_and_lt_on_one_int_column",
         all_of({one<dm_gt>(0, int64_t{0}), one<dm_lt>(0, int64_t{7})}),
         {0, 2, 5},
         nullptr},
        {"gt_int_below_32_bits", one<dm_gt>(0, int64_t{-5000000000}), {0, 2, 3, 4, 5, 6}, nullptr},
        {"lteq_int_above_32_bits",
         one<dm_lteq>(0, int64_t{5000000000}),
         {0, 2, 3, 4, 5, 6},
         nullptr},
        {"eq_int_missing_marker", one<dm_eq>(0, int64_t{-2147483648}), {}, nullptr},
        {"noteq_int_missing_marker",
         one<dm_noteq>(0, int64_t{-2147483648}),
         {0, 2, 3, 4, 5, 6},
         nullptr},
        {"lt_int_real_fraction", one<dm_lt>(0, 2.5), {0, 3, 5, 6}, nullptr},
        {"gteq_int_real_fraction", one<dm_gteq>(0, -2.5), {0, 2, 4, 5, 6}, nullptr},
        {"eq_int_nan", one<dm_eq>(0, nan), {}, nullptr},
        {"noteq_int_nan", one<dm_noteq>(0, nan), {0, 2, 3, 4, 5, 6}, nullptr},
        {"gteq_real_minus_infinity_leaves_missing_out",
         one<dm_gteq>(1, -missing_real),
         {0, 2, 5, 6, 7},
         nullptr},
        {"lteq_real_infinity_leaves_missing_out",
         one<dm_lteq>(1, missing_real),
         {0, 2, 5, 6, 7},
         nullptr},
        {"eq_real_infinity_matches_no_missing_cell", one<dm_eq>(1, missing_real), {}, nullptr},
        {"noteq_real_infinity", one<dm_noteq>(1, -missing_real), {0, 2, 3, 5, 6, 7}, nullptr},
        {"gt_and_lteq_on_one_real_column",
         all_of({one<dm_gt>(1, 0.0), one<dm_lteq>(1, int64_t{2})}),
         {0, 7},
         nullptr},
        {"lt_category",
         one<dm_lt>(2, int64_t{1}),
         {},
         "unsupported column type=2",
         "unsupported column type: 2"},
        {"in_empty_text", one<dm_in>(2, s("")), {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {"in_text", one<dm_in>(2, s("b")), {1, 2, 3, 6, 7}, nullptr},
        {"in_int_column", one<dm_in>(0, s("2")), {}, nullptr},
        {"starts_with_empty", one<dm_starts_with>(2, s("")), {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {"starts_with", one<dm_starts_with>(2, s("a")), {0, 2, 5}, nullptr},
        {"starts_with_longer_than_text", one<dm_starts_with>(2, s("abc")), {}, nullptr},
        {"starts_with_int_column",
         one<dm_starts_with>(0, s("a")),
         {},
         "fail to dm_starts_with::matches(): column index=0 row index=0",
         "fail to dm_starts_with::matches(): column=0 row=0"},
        {"ends_with", one<dm_ends_with>(2, s("b")), {1, 2, 7}, nullptr},
        {"ends_with_real_column",
         one<dm_ends_with>(1, s("b")),
         {},
         "fail to dm_ends_with::matches(): column index=1 row index=0",
         "fail to dm_ends_with::matches(): column=1 row=0"},
        {"regex_whole_text", one<dm_regex>(2, s("ab")), {2}, nullptr},
        {"regex_search_form", one<dm_regex>(2, s(".*ab.*")), {2, 3}, nullptr},
        {"regex_int_column",
         one<dm_regex>(0, s(".*")),
         {},
         "fail to dm_regex::matches(): column index=0 row index=0",
         "fail to dm_regex::matches(): column=0 row=0"},
        {"or_of_texts",
         any_of({one<dm_eq>(2, s("a")), one<dm_eq>(2, s("b"))}),
         {0, 1, 5, 7},
         nullptr},
        {"or_empty", any_of({}), {}, nullptr},
        {"or_mixed_columns",
         any_of({one<dm_gt>(0, int64_t{5}), one<dm_eq>(3, s("y"))}),
         {1, 3, 4, 5, 7},
         nullptr},
        {"or_first_child_decides",
         any_of({one<dm_in>(2, s("")), one<dm_lt>(2, int64_t{0})}),
         {0, 1, 2, 3, 4, 5, 6, 7},
         nullptr},
        {"or_reaches_failing_child",
         any_of({one<dm_gt>(0, int64_t{5}), one<dm_lt>(2, int64_t{0})}),
         {},
         "unsupported column type=2"},
        {"nested_or",
         any_of({any_of({one<dm_eq>(0, int64_t{7})}), one<dm_eq>(2, s("ba"))}),
         {4, 6},
         nullptr},
        {"all_of",
         all_of({one<dm_eq>(3, s("x")), one<dm_gteq>(0, int64_t{0})}),
         {0, 2, 4, 6},
         nullptr},
        {"failure_at_first_row_reaching_it",
         all_of({one<dm_gt>(0, int64_t{2}), one<dm_ends_with>(0, s(""))}),
         {},
         "fail to dm_ends_with::matches(): column index=0 row index=2"},
        {"rejected_rows_do_not_fail",
         all_of({one<dm_eq>(2, s("zzz")), one<dm_lt>(2, int64_t{0})}),
         {},
         nullptr},
        {"missing_rows_do_not_fail_value_type",
         one<dm_eq>(0, s("x")),
         {},
         "unsupported value type=40"},
        {"bad_column_index_is_reported", one<dm_eq>(9, int64_t{0}), {}, "column index=9"},
    };
}

class dm_filter_rules : public ::testing::TestWithParam<rule_case> {};

// Checks each case twice per thread count, through the engine and through a plain loop over
// matches(), against the same expected rows or message. The number of threads must therefore
// change neither the row order nor which failure is reported.
TEST_P(dm_filter_rules, engine_and_matches_agree_for_every_thread_count) {
    const rule_case& c = GetParam();
    // Three threads do not divide the eight rows evenly, and eight threads are as many as the
    // rows.
    for (size_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        set_parallel_max_num(threads);
        dm_filter_condition_list conditions = c.make();
        dm_filter engine(rules_table().opener());
        rows_t rows;
        // Created before the engine runs, so that the error line is logged while the capture
        // exists.
        qel::dm::test::dm_log_capture log;
        if (c.message) {
            try {
                engine.filter(conditions, rows);
                ADD_FAILURE() << "no failure";
            } catch (const dm_exception& e) {
                EXPECT_EQ(e.messages().back(), c.message);
                // rfind with position 0 is a prefix test: it yields 0 only if the message begins
                // with "column index=".
                if (std::string(c.message).rfind("column index=", 0) != 0) {
                    EXPECT_EQ(e.last_code(), fails);
                }
                if (c.log) {
                    EXPECT_TRUE(log.has("error", c.log)) << log.text();
                }
            }
        } else {
            // The vectors are compared element by element, so the engine must deliver the rows in
            // ascending order as well as the right ones.
            engine.filter(conditions, rows);
            EXPECT_EQ(rows, c.rows);
        }
        // The same rules row by row through matches(), on fresh conditions.
        dm_filter_condition_list fresh = c.make();
        auto table = rules_table().open();
        rows_t by_rows;
        bool failed = false;
        // Stops at the first failing row, which fixes the expected message. In
        // failure_at_first_row_reaching_it, row 0 has i = 2 and row 1 is missing, so neither
        // passes i > 2; row 2 has 5 and reaches dm_ends_with, hence "row index=2". The engine must
        // report that same row under each thread count.
        for (size_t r = 0; r < table->get_row_num() && !failed; ++r) {
            try {
                bool keep = true;
                for (auto& f : fresh) {
                    // Leaving at the first rejection is part of the rule and not just a saving:
                    // rejected_rows_do_not_fail passes because no text equals "zzz", so the
                    // failing dm_lt behind it is never asked.
                    if (!f->matches(*table, r)) {
                        keep = false;
                        break;
                    }
                }
                if (keep) by_rows.push_back(r);
            } catch (const dm_exception& e) {
                failed = true;
                // Must precede the comparison below, because comparing a std::string with a null
                // char pointer is undefined.
                ASSERT_NE(c.message, nullptr) << e.what();
                EXPECT_EQ(e.messages().back(), c.message);
            }
        }
        // Catches a case that should have failed but ran through all rows without an exception.
        EXPECT_EQ(failed, c.message != nullptr);
        if (!failed) {
            EXPECT_EQ(by_rows, c.rows);
        }
    }
    // The thread count is a setting outside this test and would otherwise carry over into the next
    // one.
    set_parallel_max_num(1);
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, dm_filter_rules, ::testing::ValuesIn(rule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(dm_filter_engine, matches_stores_the_column_type_on_first_use) {
    auto table = rules_table().open();
    dm_eq eq(size_t{1}, 2.0);
    // Zero stands for a type not yet looked up; the first matches() call reads it from the table.
    EXPECT_EQ(eq.get_column_type(), 0);
    EXPECT_TRUE(eq.matches(*table, 0));
    EXPECT_EQ(eq.get_column_type(), double_t);
}

TEST(dm_filter_engine, empty_list_returns_every_row) {
    dm_filter engine(rules_table().opener());
    // The old entry 42 shows that the engine replaces the contents of the output vector and does
    // not append to them.
    rows_t rows{42};
    engine.filter(dm_filter_condition_list{}, rows);
    EXPECT_EQ(rows, (rows_t{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(dm_filter_engine, table_without_rows_gives_no_rows) {
    dm_engine_test_table empty({{"i", int_t, {}, {}, {}}, {"c", category_t, {}, {}, {}}});
    set_parallel_max_num(3);
    // The first round has an empty list, the second a dm_lt on the category column, which fails as
    // soon as a row reaches it.
    for (int with_conditions = 0; with_conditions < 2; ++with_conditions) {
        dm_filter_condition_list conditions;
        // Even a condition that would fail raises nothing when no row reaches it.
        if (with_conditions) conditions.push_back(std::make_unique<dm_lt>(size_t{1}, int64_t{0}));
        rows_t rows{1, 2};
        dm_filter(empty.opener()).filter(conditions, rows);
        EXPECT_TRUE(rows.empty());
    }
    set_parallel_max_num(1);
}

TEST(dm_filter_engine, blocks_of_four_threads_over_ten_rows_and_long_tables) {
    // 10 rows, and enough rows for several runs per thread, with a run boundary inside.
    for (size_t n : {size_t{10}, size_t{1000}, size_t{2049}}) {
        engine_column i{"i", int_t, {}, {}, {}};
        rows_t expected;
        for (size_t r = 0; r < n; ++r) {
            // The values repeat 0 to 6. For n = 10 they are 0 to 6 and then 0, 1, 2, so the
            // condition >= 3 keeps rows 3, 4, 5 and 6.
            i.ints.push_back(static_cast<int64_t>(r % 7));
            if (r % 7 >= 3) expected.push_back(r);
        }
        dm_engine_test_table t({i});
        for (size_t threads : {1, 4}) {
            set_parallel_max_num(threads);
            dm_filter_condition_list conditions;
            conditions.push_back(std::make_unique<dm_gteq>(size_t{0}, int64_t{3}));
            rows_t rows;
            dm_filter(t.opener()).filter(conditions, rows);
            EXPECT_EQ(rows, expected) << n << " rows, " << threads << " threads";
        }
    }
    set_parallel_max_num(1);
}

// ---- regular expressions on long texts ------------------------------------------------------

std::string filter_failure(const dm_engine_test_table& t, const std::string& pattern,
                           bool& matched) {
    // Returns an empty string on success, otherwise the failure with a prefix naming the kind of
    // exception. matched is written only on success, so after a failure it keeps the caller's
    // value.
    dm_filter_condition_list conditions;
    // Built outside the try block: a pattern the library rejects must not throw here, but only
    // once a row is matched against it.
    conditions.push_back(std::make_unique<dm_regex>(size_t{0}, pattern));
    rows_t rows;
    try {
        dm_filter(t.opener()).filter(conditions, rows);
    } catch (const dm_exception& e) {
        return std::string("dm_exception ") + e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception ") + e.what();
    }
    // True when row 0 is the sole result; the tables passed in have a single row.
    matched = rows == rows_t{0};
    return "";
}

TEST(dm_filter_regex, long_text_ends_in_a_result_or_the_library_error_never_a_crash) {
    // A backtracking matcher that recursed per character would exhaust the thread's stack here;
    // the library either matches or reports its memory limit as its own error.
    std::string text;
    // Gives 100000 characters, an even number, ending in "b". So "(a|b)*" and "((a|b)(a|b))*"
    // cover the whole text, while "(ab)*a" cannot, as it has to end in "a".
    for (int k = 0; k < 50000; ++k) text += "ab";
    dm_engine_test_table t({{"c", category_t, {}, {}, {text}}});
    for (const char* pattern : {"(a|b)*", "(ab)*a", "((a|b)(a|b))*"}) {
        bool matched = false;
        const std::string failure = filter_failure(t, pattern, matched);
        if (!failure.empty()) {
            // An error is accepted as an outcome, but it has to arrive as the library's own
            // exception and not as a dm_exception.
            EXPECT_EQ(failure.rfind("std::exception ", 0), 0u) << failure;
        } else {
            EXPECT_EQ(matched, std::string(pattern) != "(ab)*a") << pattern;
        }
    }
    bool matched = false;
    // A plain character class has to give a real result at this length; here an error fails the
    // test.
    EXPECT_EQ(filter_failure(t, "[ab]*", matched), "");
    EXPECT_TRUE(matched);
    // matched is still true from the call before, so the false checked next proves that this run
    // finished and wrote it.
    EXPECT_EQ(filter_failure(t, "[ab]*a", matched), "");
    EXPECT_FALSE(matched);
}

TEST(dm_filter_regex, match_beyond_the_complexity_limit_is_the_library_error) {
    const std::string text(100000, 'a');
    dm_engine_test_table t({{"c", category_t, {}, {}, {text}}});
    bool matched = false;
    // The text has no "b", so no match exists, and the nested stars allow a vast number of ways to
    // split the run of "a" before that is known.
    const std::string failure = filter_failure(t, "(a*)*(a*)*b", matched);
    EXPECT_EQ(failure.rfind("std::exception ", 0), 0u) << failure;
}

TEST(dm_filter_regex, rejected_pattern_is_the_library_error_when_a_row_reaches_it) {
    const std::string text(100000, 'a');
    dm_engine_test_table t({{"c", category_t, {}, {}, {text}}, {"i", int_t, {1}, {}, {}}});
    bool matched = false;
    const std::string failure = filter_failure(t, "(", matched);
    EXPECT_EQ(failure.rfind("std::exception ", 0), 0u) << failure;

    // No row reaches it: no failure.
    dm_filter_condition_list conditions;
    // The single row has i = 1 and is rejected here, so the invalid pattern behind it is never
    // used. Swapping the two conditions would bring the failure back.
    conditions.push_back(std::make_unique<dm_eq>(size_t{1}, int64_t{2}));
    conditions.push_back(std::make_unique<dm_regex>(size_t{0}, std::string("(")));
    rows_t rows;
    EXPECT_NO_THROW(dm_filter(t.opener()).filter(conditions, rows));
    EXPECT_TRUE(rows.empty());
}

// ---- bound to a proxy -------------------------------------------------------------------------

TEST(dm_filter_engine, bound_to_a_proxy_reads_the_proxys_table) {
    using qel::dm::persistent::dm_persistent_data_manager;
    // Declared first, so the folder outlives the manager's use of the database file in it;
    // terminate() runs before the folder object is destroyed.
    qel::dm::test::dm_test_temp_dir dir;
    dm_persistent_data_manager::initialize(dir.file("persistent_data.db"));
    // The proxy refers to the table by the name "t1", so the table is stored before the proxy is
    // created.
    dm_persistent_data_manager::store_table_data("t1", rules_table().path(), 10, true);
    std::string proxy_id;
    dm_persistent_data_manager::store_table_data_proxy("session", "client", "t1", proxy_id);
    set_parallel_max_num(2);
    dm_filter_condition_list conditions;
    conditions.push_back(std::make_unique<dm_eq>(size_t{2}, std::string("b")));
    rows_t rows;
    // Here the engine gets its table through the proxy id instead of an opener. Column 2 holds "b"
    // in rows 1 and 7.
    dm_filter(proxy_id).filter(conditions, rows);
    EXPECT_EQ(rows, (rows_t{1, 7}));
    rows.clear();
    dm_filter(proxy_id).filter(dm_filter_condition_list{}, rows);
    EXPECT_EQ(rows.size(), 8u);
    set_parallel_max_num(1);
    dm_persistent_data_manager::terminate();
}

}  // namespace
