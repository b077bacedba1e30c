// Conditions: the JSON form of every class, the round trip through deserialize, the failures of
// unknown or malformed forms, the data-only slots, dm_result_range and the parallel degree.
#include "qel/dm/processor/dm_condition.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_exception.h"
#include "support/dm_log_capture.h"

namespace {

using namespace qel::dm::processor;
using qel::dm::persistent::dm_result_range;
using qel::dm::util::dm_assoc_data;
using qel::dm::util::dm_exception;

// The returned text ends in a line feed, which the expected JSON in form_case leaves out. The same
// string can be passed straight to dm_condition::deserialize, so the tests use it both as the
// value to compare and as the input of the round trip.
std::string serialized(const dm_condition& condition) {
    dm_assoc_data document;
    condition.serialize(*document.get_root());
    return document.to_string();
}

// Runs f and hands back a copy of the dm_exception it threw, so the caller can look at codes and
// messages after the stack is unwound. If f returns normally, the test is marked as failed but
// goes on with a placeholder whose code is "NONE". An exception of another type isn't caught here
// and ends the test through gtest.
template <class F>
dm_exception capture(F&& f) {
    try {
        f();
    } catch (const dm_exception& e) {
        return e;
    }
    ADD_FAILURE() << "no dm_exception";
    return dm_exception("NONE");
}

// The case holds a factory and not a finished condition, because gtest copies its parameters and a
// unique_ptr can't be copied. Each run therefore builds its own object.
struct form_case {
    const char* name;
    std::function<std::unique_ptr<dm_condition>()> make;
    int type_id;
    const char* json;  // compact form, without the final line feed
};

class dm_condition_form : public ::testing::TestWithParam<form_case> {};

// The first half pins the stored text, and the second half shows that reading it back loses
// nothing. The getters are compared with those of the original instead of fixed values, so the
// same body also serves classes that hold no value, such as dm_or and dm_row_index.
TEST_P(dm_condition_form, serializes_and_round_trips) {
    const form_case& c = GetParam();
    std::unique_ptr<dm_condition> original = c.make();
    EXPECT_EQ(original->type_id(), c.type_id);
    const std::string text = serialized(*original);
    // An exact text comparison: key order, spacing and the way numbers are written all count, so a
    // change in any of them shows up here as a change of the stored form.
    EXPECT_EQ(text, std::string(c.json) + "\n");

    std::unique_ptr<dm_condition> restored = dm_condition::deserialize(text);
    // ASSERT and not EXPECT, since the lines below dereference the pointer.
    ASSERT_NE(restored, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic class. Applied to the two
    // unique_ptr variables it would compare two equal pointer types and prove nothing.
    const dm_condition& restored_ref = *restored;
    const dm_condition& original_ref = *original;
    EXPECT_EQ(typeid(restored_ref), typeid(original_ref));
    EXPECT_EQ(serialized(*restored), text);
    EXPECT_EQ(restored->get_value_type(), original->get_value_type());
    EXPECT_EQ(restored->get_ival(), original->get_ival());
    EXPECT_EQ(restored->get_dval(), original->get_dval());
    EXPECT_EQ(restored->get_sval(), original->get_sval());
    EXPECT_EQ(restored->is_column_index_undefined(), original->is_column_index_undefined());
    EXPECT_EQ(restored->get_column_type(), 0);  // the cache is not stored
}

// Makes a case for a class T that is built from a column and a value. The column is fixed at 3, so
// the JSON given by the caller must say "column_index":3. V is deduced from the argument, which is
// why callers spell out int64_t{5} or std::string("ab"): a bare 5 would arrive as int and a bare
// literal as const char*. The lambda copies the value because it runs after this call has
// returned.
template <class T, class V>
form_case value_case(const char* name, int id, V value, const char* json) {
    return form_case{name, [value] { return std::make_unique<T>(size_t{3}, value); }, id, json};
}

// Builds a new list on each call, because the children are unique_ptrs and the dm_or that receives
// the list takes them over. Both children test column 1, with the texts "a" and "b".
filter::dm_filter_condition_list or_children() {
    filter::dm_filter_condition_list children;
    children.push_back(std::make_unique<filter::dm_eq>(size_t{1}, std::string("a")));
    children.push_back(std::make_unique<filter::dm_eq>(size_t{1}, std::string("b")));
    return children;
}

// One child of each of three kinds in a fixed order: a value list on column 0, a range on column
// 2, and the rows 7 and 9. Later tests pick children by index and rely on these columns and rows,
// so a change here must be carried into the column_selectors JSON and into the round trip,
// refers_to_column and translate_rows tests.
selector::dm_selector_condition_list selector_children() {
    selector::dm_selector_condition_list children;
    children.push_back(
        std::make_unique<selector::dm_column_value_in>(size_t{0}, std::vector<int64_t>{1}));
    auto range = std::make_unique<selector::dm_column_value_range>(size_t{2});
    // The upper bound stays unset. In the stored form this gives has_upper_bound false with
    // upper_bound 0.0, so the flag, not the number, tells whether a bound exists.
    range->set_lower_bound(3.0);
    children.push_back(std::move(range));
    children.push_back(std::make_unique<selector::dm_row_index>(std::vector<size_t>{7, 9}));
    return children;
}

// In the expected texts the keys of each object stand in alphabetical order, and a new row must
// follow that to pass the exact comparison. Whole reals keep their fraction (1.0, not 1), which
// keeps them apart from integers when read back. The value -9000000000 doesn't fit in 32 bits, so
// it would expose a narrowing on the way in or out.
INSTANTIATE_TEST_SUITE_P(
    classes, dm_condition_form,
    ::testing::Values(
        value_case<filter::dm_eq>("eq_int", 20, int64_t{5},
                                  R"({"type":20,"value":{"column_index":3,"ival":5}})"),
        value_case<filter::dm_eq>("eq_int64", 20, int64_t{-9000000000},
                                  R"({"type":20,"value":{"column_index":3,"ival":-9000000000}})"),
        value_case<filter::dm_noteq>("noteq_real", 21, 2.5,
                                     R"({"type":21,"value":{"column_index":3,"dval":2.5}})"),
        value_case<filter::dm_regex>("regex_text", 30, std::string("a.*"),
                                     R"({"type":30,"value":{"column_index":3,"sval":"a.*"}})"),
        value_case<filter::dm_starts_with>("starts_with", 31, std::string("ab"),
                                           R"({"type":31,"value":{"column_index":3,"sval":"ab"}})"),
        value_case<filter::dm_ends_with>("ends_with", 32, std::string(""),
                                         R"({"type":32,"value":{"column_index":3,"sval":""}})"),
        value_case<filter::dm_gt>("gt", 40, int64_t{-1},
                                  R"({"type":40,"value":{"column_index":3,"ival":-1}})"),
        value_case<filter::dm_gteq>("gteq", 41, 1.0,
                                    R"({"type":41,"value":{"column_index":3,"dval":1.0}})"),
        value_case<filter::dm_lt>("lt", 42, int64_t{0},
                                  R"({"type":42,"value":{"column_index":3,"ival":0}})"),
        value_case<filter::dm_lteq>("lteq", 43, -0.25,
                                    R"({"type":43,"value":{"column_index":3,"dval":-0.25}})"),
        // Texts are stored as UTF-8 as they are (stores written with \u escapes read the same).
        value_case<filter::dm_in>(
            "in_utf8", 50, std::string("\xe6\x97\xa5"),
            "{\"type\":50,\"value\":{\"column_index\":3,\"sval\":\"\xe6\x97\xa5\"}}"),
        form_case{"or", [] { return std::make_unique<filter::dm_or>(or_children()); }, 11,
                  R"({"conditions":[{"type":20,"value":{"column_index":1,"sval":"a"}},)"
                  R"({"type":20,"value":{"column_index":1,"sval":"b"}}],"type":11})"},
        form_case{
            "or_empty",
            [] { return std::make_unique<filter::dm_or>(filter::dm_filter_condition_list{}); }, 11,
            R"({"conditions":[],"type":11})"},
        form_case{"asc", [] { return std::make_unique<sorter::dm_asc>(size_t{4}); }, 200,
                  R"({"type":200,"value":{"column_index":4}})"},
        form_case{"dsc", [] { return std::make_unique<sorter::dm_dsc>(size_t{0}); }, 201,
                  R"({"type":201,"value":{"column_index":0}})"},
        form_case{
            "value_in_ints",
            [] {
                // 3000000000 is above 2147483647, the largest signed 32-bit number, and -2 checks
                // the sign. The two lists that hold nothing are still written as empty arrays, and
                // the reader insists on them: see value_in_without_svals among the bad forms.
                return std::make_unique<selector::dm_column_value_in>(
                    size_t{2}, std::vector<int64_t>{1, -2, 3000000000});
            },
            111,
            R"({"type":111,"value":{"column_index":2,"dvals":[],"ivals":[1,-2,3000000000],"svals":[]}})"},
        form_case{
            "value_in_reals",
            [] {
                // 2.0 is whole but must come out as 2.0 and in dvals. It's the list a number
                // stands in that tells its kind.
                return std::make_unique<selector::dm_column_value_in>(
                    size_t{2}, std::vector<double>{0.5, 2.0});
            },
            111,
            R"({"type":111,"value":{"column_index":2,"dvals":[0.5,2.0],"ivals":[],"svals":[]}})"},
        form_case{
            "value_in_texts",
            [] {
                return std::make_unique<selector::dm_column_value_in>(
                    size_t{2}, std::vector<std::string>{"x", "y"});
            },
            111,
            R"({"type":111,"value":{"column_index":2,"dvals":[],"ivals":[],"svals":["x","y"]}})"},
        form_case{
            "value_range_upper",
            [] {
                // The mirror of the range in selector_children: here the lower bound is the
                // missing one, stored as false and 0.0.
                auto range = std::make_unique<selector::dm_column_value_range>(size_t{5});
                range->set_upper_bound(10.5);
                return range;
            },
            110,
            R"({"type":110,"value":{"column_index":5,"has_lower_bound":false,"has_upper_bound":true,"lower_bound":0.0,"upper_bound":10.5}})"},
        form_case{
            "row_index",
            [] {
                // A row list has no "value" object and no column: "rows" stands beside "type". The
                // row 3000000000 again lies past the signed 32-bit range.
                return std::make_unique<selector::dm_row_index>(std::vector<size_t>{7, 3000000000});
            },
            121, R"({"rows":[7,3000000000],"type":121})"},
        form_case{
            "column_selectors",
            [] { return std::make_unique<selector::dm_column_selectors>(selector_children()); },
            100,
            R"({"conditions":[{"type":111,"value":{"column_index":0,"dvals":[],"ivals":[1],"svals":[]}},)"
            R"({"type":110,"value":{"column_index":2,"has_lower_bound":true,"has_upper_bound":false,"lower_bound":3.0,"upper_bound":0.0}},)"
            R"({"rows":[7,9],"type":121}],"type":100})"}),
    [](const ::testing::TestParamInfo<form_case>& info) { return std::string(info.param.name); });

// Looks at the restored children through their own classes and getters, which the text comparison
// above can't do: two errors that cancel out in reading and writing would pass there but not here.
TEST(dm_condition_test, round_trip_keeps_children_and_lists_in_order) {
    auto restored =
        dm_condition::deserialize(serialized(selector::dm_column_selectors(selector_children())));
    auto* selectors = dynamic_cast<selector::dm_column_selectors*>(restored.get());
    ASSERT_NE(selectors, nullptr);
    // The size has to be settled before the children are taken by index below.
    ASSERT_EQ(selectors->get_conditions().size(), 3u);
    auto* in = dynamic_cast<selector::dm_column_value_in*>(selectors->get_conditions()[0].get());
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->get_ivals(), std::vector<int64_t>{1});
    auto* range =
        dynamic_cast<selector::dm_column_value_range*>(selectors->get_conditions()[1].get());
    ASSERT_NE(range, nullptr);
    EXPECT_TRUE(range->has_lower_bound());
    EXPECT_FALSE(range->has_upper_bound());
    EXPECT_EQ(range->get_lower_bound(), 3.0);
    auto* rows = dynamic_cast<selector::dm_row_index*>(selectors->get_conditions()[2].get());
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->get_rows(), (std::vector<size_t>{7, 9}));
    // Rows read from a stored form still count as source rows, so they need translate_rows before
    // they can serve as positions.
    EXPECT_TRUE(rows->needs_translation());

    // The keys come in the reverse of the written order and with spaces, so the reader must find
    // them by name. An empty "conditions" array is valid and gives a dm_or without children, while
    // a missing one is refused.
    auto restored_or = dm_condition::deserialize(R"({"type": 11, "conditions": []})");
    auto* any = dynamic_cast<filter::dm_or*>(restored_or.get());
    ASSERT_NE(any, nullptr);
    EXPECT_TRUE(any->get_conditions().empty());
}

// The texts list sval first and ival last, so the result can't come from the order in the
// document. With all three present the kind is INT and the value 7; without ival it becomes
// DOUBLE, although sval is still there.
TEST(dm_condition_test, value_kind_is_the_first_present_of_ival_dval_sval) {
    auto c = dm_condition::deserialize(
        R"({"type":20,"value":{"column_index":1,"sval":"s","dval":1.5,"ival":7}})");
    EXPECT_EQ(c->get_value_type(), DM_VALUE_TYPE_INT);
    EXPECT_EQ(c->get_ival(), 7);
    c = dm_condition::deserialize(
        R"({"type":20,"value":{"column_index":1,"sval":"s","dval":1.5}})");
    EXPECT_EQ(c->get_value_type(), DM_VALUE_TYPE_DOUBLE);
    // With none of the three keys the kind is NONE and this isn't an error for a sort key; its
    // column is still read.
    c = dm_condition::deserialize(R"({"type":200,"value":{"column_index":1}})");
    EXPECT_EQ(c->get_value_type(), DM_VALUE_TYPE_NONE);
    EXPECT_EQ(c->get_column_index(), 1u);
}

// code is compared with the exception's last code and detail with the last of its messages, so a
// failure inside a child must still end with the child's own message.
struct bad_form_case {
    const char* name;
    const char* text;
    const char* code;
    const char* detail;
};

class dm_condition_bad_form : public ::testing::TestWithParam<bad_form_case> {};

// For nested forms the innermost failure must win: {"type":11,"conditions":[{"type":99}]} has to
// report type_id=99, not 11.
TEST_P(dm_condition_bad_form, fails_with_its_code) {
    const bad_form_case& c = GetParam();
    dm_exception e = capture([&] { dm_condition::deserialize(c.text); });
    EXPECT_EQ(e.last_code(), c.code);
    EXPECT_EQ(e.messages().back(), c.detail);
}

// Types 200 and 20 are valid on their own but not in every parent: a sort key is refused inside an
// or, and a filter inside column selectors, with the same message as an unknown number. A missing
// key is reported as key=name, a bad array element as index=n. In row_past_int64 the valid 0 comes
// first, so index=1 shows that the position is really counted.
INSTANTIATE_TEST_SUITE_P(
    forms, dm_condition_bad_form,
    ::testing::Values(
        bad_form_case{"type_12", R"({"type":12})", "DM_SYS_UNKNOWN_ERROR",
                      "fail to dm_condition::deserialize(): type_id=12"},
        bad_form_case{"type_0", R"({"type":0,"value":{"column_index":1}})", "DM_SYS_UNKNOWN_ERROR",
                      "fail to dm_condition::deserialize(): type_id=0"},
        bad_form_case{"type_negative", R"({"type":-200})", "DM_SYS_UNKNOWN_ERROR",
                      "fail to dm_condition::deserialize(): type_id=-200"},
        bad_form_case{"sort_key_inside_or",
                      R"({"type":11,"conditions":[{"type":200,"value":{"column_index":1}}]})",
                      "DM_SYS_UNKNOWN_ERROR", "fail to dm_condition::deserialize(): type_id=200"},
        bad_form_case{
            "filter_inside_selectors",
            R"({"type":100,"conditions":[{"type":20,"value":{"column_index":1,"ival":1}}]})",
            "DM_SYS_UNKNOWN_ERROR", "fail to dm_condition::deserialize(): type_id=20"},
        bad_form_case{"unknown_child_type", R"({"type":11,"conditions":[{"type":99}]})",
                      "DM_SYS_UNKNOWN_ERROR", "fail to dm_condition::deserialize(): type_id=99"},
        bad_form_case{"not_json", R"({"type":20,"value":)", "DM_JSON_EXPRESSION_IS_INVALID", ""},
        bad_form_case{"not_an_object", "[1,2]", "DM_JSON_NO_REQUIRED_NODE", ""},
        bad_form_case{"no_type", R"({"value":{}})", "DM_JSON_NO_REQUIRED_INTEGER", "key=type"},
        bad_form_case{"no_value", R"({"type":20})", "DM_JSON_NO_REQUIRED_NODE", "key=value"},
        bad_form_case{"no_column_index", R"({"type":41,"value":{"ival":1}})",
                      "DM_JSON_NO_REQUIRED_INTEGER", "key=column_index"},
        bad_form_case{"no_conditions", R"({"type":11})", "DM_JSON_NO_REQUIRED_ARRAY",
                      "key=conditions"},
        bad_form_case{"no_rows", R"({"type":121})", "DM_JSON_NO_REQUIRED_ARRAY", "key=rows"},
        bad_form_case{"negative_row", R"({"type":121,"rows":[-1]})", "DM_JSON_NO_REQUIRED_INTEGER",
                      "index=0"},
        bad_form_case{"text_row", R"({"type":121,"rows":["1"]})", "DM_JSON_NO_REQUIRED_INTEGER",
                      "index=0"},
        // Past the int64 range a row number would be written back as a negative one.
        bad_form_case{"row_past_int64", R"({"type":121,"rows":[0,16329893984768678034]})",
                      "DM_JSON_NO_REQUIRED_INTEGER", "index=1"},
        bad_form_case{"value_in_without_svals",
                      R"({"type":111,"value":{"column_index":1,"ivals":[],"dvals":[]}})",
                      "DM_JSON_NO_REQUIRED_ARRAY", "key=svals"},
        bad_form_case{"range_without_bound",
                      R"({"type":110,"value":{"column_index":1,"has_upper_bound":true}})",
                      "DM_JSON_NO_REQUIRED_REAL", "key=upper_bound"}),
    [](const ::testing::TestParamInfo<bad_form_case>& info) {
        // gtest takes letters, digits and underscores in these names and wants them unique within
        // the instantiation, so a new row needs a name of that kind.
        return std::string(info.param.name);
    });

// The type number is traced before it is judged, so the log names it even when the call ends in an
// exception.
TEST(dm_condition_test, unknown_type_is_logged) {
    qel::dm::test::dm_log_capture log;
    EXPECT_THROW(dm_condition::deserialize(R"({"type":12})"), dm_exception);
    EXPECT_TRUE(log.has("trace", "deserialize: type:12")) << log.text();
    EXPECT_TRUE(log.has("error", "fail to dm_condition::deserialize(): type_id=12")) << log.text();
}

// Both classes lack a column of their own, and asking for one must throw instead of giving a
// default such as 0, which would be a real column. The exception says "no column index", while the
// log has its own wording, checked after the loop.
TEST(dm_condition_test, conditions_without_a_column_refuse_column_index) {
    qel::dm::test::dm_log_capture log;
    filter::dm_or any(filter::dm_filter_condition_list{});
    selector::dm_row_index rows(std::vector<size_t>{1});
    // Pointers to the base class let one loop cover two unrelated classes without copying either
    // object.
    for (const dm_condition* c : std::initializer_list<const dm_condition*>{&any, &rows}) {
        dm_exception e = capture([&] { c->get_column_index(); });
        EXPECT_EQ(e.last_code(), "DM_SYS_UNKNOWN_ERROR");
        EXPECT_EQ(e.messages().back(), "no column index");
    }
    EXPECT_TRUE(log.has("error", "fail to get_column_index(): position undefined"));
}

// A container answers for its children: 0 comes from the value list and 2 from the range, while
// the row list adds no column.
TEST(dm_condition_test, refers_to_column) {
    selector::dm_column_selectors selectors(selector_children());  // columns 0 and 2, row list
    EXPECT_TRUE(selectors.refers_to_column(0));
    EXPECT_TRUE(selectors.refers_to_column(2));
    EXPECT_FALSE(selectors.refers_to_column(1));
    // The list holds row 0, yet column 0 isn't referred to: row numbers must not be taken for
    // columns.
    EXPECT_FALSE(selector::dm_row_index(std::vector<size_t>{0, 1}).refers_to_column(0));
    EXPECT_TRUE(sorter::dm_asc(size_t{6}).refers_to_column(6));
    EXPECT_FALSE(sorter::dm_dsc(size_t{6}).refers_to_column(5));
}

// Each stored row is replaced by the first position at which it occurs in the given list, in
// stored order. For {3, 1} in {1, 2, 3, 1, 3}, 3 is first found at 2 and 1 at 0, giving {2, 0}. A
// row that is absent is dropped: {7, 9} in {5, 7, 8} leaves {1}. Duplicates stay, so {4, 4} in {4}
// gives {0, 0}.
TEST(dm_condition_test, translate_rows_turns_source_rows_into_first_positions) {
    struct translate_case {
        std::vector<size_t> stored;
        std::vector<size_t> list;
        std::vector<size_t> expected;
    };
    const translate_case cases[] = {
        {{7, 9}, {5, 7, 8}, {1}},
        {{3, 1}, {1, 2, 3, 1, 3}, {2, 0}},
        {{4, 4}, {4}, {0, 0}},
        {{}, {1, 2}, {}},
        {{1}, {}, {}},
    };
    for (const translate_case& c : cases) {
        selector::dm_row_index rows(c.stored);
        rows.translate_rows(c.list);
        EXPECT_EQ(rows.get_rows(), c.expected);
        // The flag must be cleared even when no row is left, as with {1} and an empty list.
        // Otherwise an emptied selection would look like one that still waits for translation.
        EXPECT_FALSE(rows.needs_translation());
    }
    // The container passes the call on and its child changes in place. In {9, 8, 7} row 7 stands
    // at 2 and row 9 at 0, so the result is {2, 0}.
    selector::dm_column_selectors selectors(selector_children());  // holds rows 7, 9
    selectors.translate_rows({9, 8, 7});
    auto* rows = dynamic_cast<selector::dm_row_index*>(selectors.get_conditions()[2].get());
    EXPECT_EQ(rows->get_rows(), (std::vector<size_t>{2, 0}));
}

// An unset bound has no default: the getters throw, so a caller has to ask has_max_row_num or
// has_start_row_seq first.
TEST(dm_condition_test, result_range_bounds) {
    qel::dm::test::dm_log_capture log;
    dm_result_range range;
    EXPECT_FALSE(range.has_max_row_num());
    EXPECT_FALSE(range.has_start_row_seq());
    dm_exception max = capture([&] { range.get_max_row_num(); });
    EXPECT_EQ(max.last_code(), "DM_SYS_UNKNOWN_ERROR");
    EXPECT_EQ(max.messages().back(), "max_row_num does not registered");
    dm_exception start = capture([&] { range.get_start_row_seq(); });
    EXPECT_EQ(start.messages().back(), "start row index does not registered");
    EXPECT_TRUE(log.has("trace", "start_row_seq does not registered"));
    range.set_max_row_num(100);
    // 0 is a valid start and must be returned like another number, so "not set" can't be told from
    // the value being 0.
    range.set_start_row_seq(0);
    EXPECT_EQ(range.get_max_row_num(), 100u);
    EXPECT_EQ(range.get_start_row_seq(), 0u);
}

// The degree is state shared by the whole program. The first check holds only as long as no test
// that ran before has changed it, and the last line puts back 1 for whatever follows, including a
// repeated run of this test.
TEST(dm_condition_test, parallel_degree) {
    qel::dm::test::dm_log_capture log;
    EXPECT_EQ(get_thread_num(), 1u);  // nothing set it yet in this program
    set_parallel_max_num(3);
    EXPECT_EQ(get_thread_num(), 3u);
    EXPECT_TRUE(log.has("info", "set_parallel_max_num(3)=3"));
    set_parallel_max_num(0);
    // 0 asks for as many threads as OpenMP would use. The expected number is taken from OpenMP
    // because it depends on the machine and on OMP_NUM_THREADS.
    const size_t processors = static_cast<size_t>(omp_get_max_threads());
    EXPECT_EQ(get_thread_num(), processors);
    EXPECT_TRUE(log.has("info", "set_parallel_max_num(0)=" + std::to_string(processors)));
    set_parallel_max_num(1);
}

}  // namespace
