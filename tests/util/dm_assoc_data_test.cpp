/*
 * Pins down the behaviour of a JSON document wrapper built on jsoncpp: a document owns the value,
 * and node and array views read and change parts of it in place. Most tests are tables that run
 * one operation per row and compare its outcome, value or failure, as text. Because views write
 * into the document, many tests end by printing all of it to show what changed and what did not.
 * The last tests compare the document's writer with jsoncpp's own compact writer on random values.
 */
#include "qel/dm/util/dm_assoc_data.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "qel/dm/util/dm_exception.h"
#include "support/dm_log_capture.h"

namespace qel::dm::util {
namespace {

// The outcome of one operation as text: its value, "dm:<code>|<detail>" for a dm_exception, or
// "lib" for the JSON library's own conversion error.
std::string outcome(const std::function<std::string()>& op) {
    try {
        // Turning results and failures into one text lets a table hold both in the same column. An
        // empty part after the bar means that the exception's last message is empty.
        return op();
    } catch (const dm_exception& e) {
        return "dm:" + e.last_code() + "|" + e.messages().back();
    } catch (const std::exception&) {
        return "lib";
    }
}

// 17 significant digits identify a double exactly, and whole values print without a fraction: 7
// gives "7", while 1e300 gives 1.0000000000000001e+300.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

TEST(DmAssocData, NewDocumentIsAnEmptyObjectWithLineFeed) {
    dm_assoc_data doc;
    EXPECT_EQ(doc.to_string(), "{}\n");
    // The stream form has to give the same bytes as to_string(), final line feed included.
    std::ostringstream out;
    doc.write(out);
    EXPECT_EQ(out.str(), "{}\n");
}

TEST(DmAssocData, ParseCases) {
    struct parse_case {
        const char* text;
        const char* expected;  // compact form, or the outcome of the failure
    };
    // Comments are accepted, and a root may be of any kind. Members come out sorted by key, not in
    // the order of the text, so z, a, ab, b is written as a, ab, b, z.
    const parse_case cases[] = {
        {R"({"a":1} // trailing comment)", "{\"a\":1}\n"},
        {"/* lead */ {\"b\" : [1, 2.5, \"x\", null, true]}", "{\"b\":[1,2.5,\"x\",null,true]}\n"},
        {R"({"a":1} {"b":2})", "{\"a\":1}\n"},  // only the first value is read
        {R"({"a":[1,2)", "dm:DM_JSON_EXPRESSION_IS_INVALID|"},
        {R"({"a":)", "dm:DM_JSON_EXPRESSION_IS_INVALID|"},
        {"", "dm:DM_JSON_EXPRESSION_IS_INVALID|"},
        {"not json", "dm:DM_JSON_EXPRESSION_IS_INVALID|"},
        {"[1,2]", "[1,2]\n"},
        {"\"text\"", "\"text\"\n"},
        {R"({"z":1,"a":2,"ab":3,"b":4})", "{\"a\":2,\"ab\":3,\"b\":4,\"z\":1}\n"},
    };
    for (const auto& c : cases) {
        dm_assoc_data doc;
        EXPECT_EQ(outcome([&] {
                      doc.parse(std::string(c.text));
                      return doc.to_string();
                  }),
                  c.expected)
            << c.text;
    }
}

TEST(DmAssocData, DeepNestingFailsCleanly) {
    // Nested far beyond the depth that jsoncpp's reader accepts. The library's exception has to
    // arrive as the wrapper's own code; if it got through, the outcome would be "lib".
    const std::string text = std::string(100000, '[') + std::string(100000, ']');
    dm_assoc_data doc;
    EXPECT_EQ(outcome([&] {
                  doc.parse(text);
                  return std::string("parsed");
              }),
              "dm:DM_JSON_EXPRESSION_IS_INVALID|");
}

TEST(DmAssocData, ParseFromStreamAndRootOfNonObject) {
    dm_assoc_data doc;
    std::istringstream in("{\"k\":\"v\"}");
    doc.parse(in);
    EXPECT_EQ(doc.get_root()->get_string("k"), "v");

    dm_assoc_data array_doc;
    array_doc.parse(std::string("[1]"));
    // Parsing an array as the document succeeds. The failure comes when the root is used as an
    // object.
    EXPECT_EQ(outcome([&] { return std::to_string(array_doc.get_root()->size()); }),
              "dm:DM_JSON_NO_REQUIRED_NODE|");
}

TEST(DmAssocData, RootViewSurvivesReparse) {
    dm_assoc_data doc;
    // Taken before the parse on purpose. Callers may hold on to the root view, so a parse must put
    // the new content behind the same pointer.
    dm_assoc_node* root = doc.get_root();
    doc.parse(std::string(R"({"x":1})"));
    EXPECT_EQ(doc.get_root(), root);
    EXPECT_EQ(root->get_int("x"), 1);
}

TEST(DmAssocNode, GettersByMemberKind) {
    struct getter_case {
        const char* value;  // the JSON text of member "k"
        const char* type;
        const char* as_bool;
        const char* as_int;
        const char* as_real;
        const char* as_string;
    };
    const char* not_string = "dm:DM_JSON_NO_REQUIRED_STRING|key=k";
    // Reads of a member convert freely between null, bool and numbers: null reads as 0, and reals
    // lose their fraction toward zero, so -2.5 gives -2. Strings, arrays and objects do not
    // convert, and get_string takes strings alone. An integer literal above 2147483647 is parsed
    // as unsigned, for which get_type has no answer although get_int reads 3000000000.
    // 9223372036854775808 is one more than a signed 64-bit integer holds, so get_int fails there
    // too.
    const getter_case cases[] = {
        {"null", "0", "0", "0", "0", not_string},
        {"true", "1", "1", "1", "1", not_string},
        {"false", "1", "0", "0", "0", not_string},
        {"7", "2", "1", "7", "7", not_string},
        {"0", "2", "0", "0", "0", not_string},
        {"-3", "2", "1", "-3", "-3", not_string},
        {"2147483647", "2", "1", "2147483647", "2147483647", not_string},
        {"3000000000", "dm:DM_JSON_HAS_UNKNOWN_TYPE_VALUE|type=2", "1", "3000000000", "3000000000",
         not_string},
        {"9223372036854775808", "dm:DM_JSON_HAS_UNKNOWN_TYPE_VALUE|type=2", "1", "lib",
         "9.2233720368547758e+18", not_string},
        {"-9223372036854775808", "2", "1", "-9223372036854775808", "-9.2233720368547758e+18",
         not_string},
        {"2.5", "3", "1", "2", "2.5", not_string},
        {"-2.5", "3", "1", "-2", "-2.5", not_string},
        {"0.0", "3", "0", "0", "0", not_string},
        {"1e300", "3", "1", "lib", "1.0000000000000001e+300", not_string},
        {"\"true\"", "4", "lib", "lib", "lib", "true"},
        {"\"\"", "4", "lib", "lib", "lib", ""},
        {"[1]", "5", "lib", "lib", "lib", not_string},
        {"{}", "6", "lib", "lib", "lib", not_string},
    };
    for (const auto& c : cases) {
        dm_assoc_data doc;
        doc.parse("{\"k\":" + std::string(c.value) + "}");
        dm_assoc_node* node = doc.get_root();
        EXPECT_TRUE(node->has_key("k"));
        EXPECT_EQ(outcome([&] { return std::to_string(node->get_type("k")); }), c.type) << c.value;
        EXPECT_EQ(outcome([&] { return std::to_string(int(node->get_bool("k"))); }), c.as_bool)
            << c.value;
        EXPECT_EQ(outcome([&] { return std::to_string(node->get_int("k")); }), c.as_int) << c.value;
        EXPECT_EQ(outcome([&] { return number(node->get_real("k")); }), c.as_real) << c.value;
        EXPECT_EQ(outcome([&] { return node->get_string("k"); }), c.as_string) << c.value;
    }
}

// Real parameters: every kind of JSON number is a real, whatever kind the parser made of it
// (clients such as browsers write whole reals without a fraction); nothing else is.
TEST(DmAssocNode, GetNumberTakesEveryKindOfNumber) {
    struct number_case {
        const char* value;  // the JSON text of member "k"
        const char* expected;
    };
    const char* refused = "dm:DM_JSON_NO_REQUIRED_REAL|key=k";
    // Stricter than get_real, which reads true as 1 and null as 0; here both are refused.
    // 18446744073709551615 has more digits than a double can hold and comes back as the nearest
    // one, 1.8446744073709552e+19.
    const number_case cases[] = {
        {"7", "7"},
        {"-3", "-3"},
        {"2147483648", "2147483648"},  // the first literal that parses as unsigned
        {"3000000000", "3000000000"},
        {"10000000000", "10000000000"},
        {"18446744073709551615", "1.8446744073709552e+19"},
        {"-3000000000", "-3000000000"},
        {"-9223372036854775808", "-9.2233720368547758e+18"},
        {"2.5", "2.5"},
        {"3e9", "3000000000"},
        {"true", refused},
        {"null", refused},
        {"\"1\"", refused},
        {"[1]", refused},
        {"{}", refused},
    };
    for (const auto& c : cases) {
        dm_assoc_data doc;
        doc.parse("{\"k\":" + std::string(c.value) + "}");
        EXPECT_EQ(outcome([&] { return number(doc.get_root()->get_number("k")); }), c.expected)
            << c.value;
    }
    dm_assoc_data doc;
    EXPECT_EQ(outcome([&] { return number(doc.get_root()->get_number("absent")); }),
              "dm:DM_JSON_NO_REQUIRED_REAL|key=absent");
    // A null key is treated like an absent one, with nothing after "key=".
    EXPECT_EQ(outcome([&] { return number(doc.get_root()->get_number(nullptr)); }),
              "dm:DM_JSON_NO_REQUIRED_REAL|key=");
}

TEST(DmAssocNode, NanCountsAsTrue) {
    dm_assoc_data doc;
    // JSON has no literal for NaN, so it goes in through the setter. NaN differs from 0, and that
    // is what makes it true.
    doc.get_root()->set_real("n", std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(doc.get_root()->get_bool("n"));
}

TEST(DmAssocNode, AbsentAndNullKeys) {
    dm_assoc_data doc;
    dm_assoc_node* node = doc.get_root();
    // The one member that is meant to remain. The check at the end of the test shows that the
    // failed reads left no others behind.
    node->set_int("present", 1);
    struct key_case {
        const char* name;
        std::function<std::string(dm_assoc_key)> op;
        const char* absent;
        const char* null_key;
    };
    // The getters fail on an absent key, while add_node and add_array create the member. On a null
    // key all of them fail, and get_string is the one that says so in its detail.
    const key_case cases[] = {
        {"get_type", [&](dm_assoc_key k) { return std::to_string(node->get_type(k)); },
         "dm:DM_JSON_NO_REQUIRED_NODE|key=missing", "dm:DM_JSON_NO_REQUIRED_NODE|key="},
        {"get_bool", [&](dm_assoc_key k) { return std::to_string(node->get_bool(k)); },
         "dm:DM_JSON_NO_REQUIRED_BOOL|key=missing", "dm:DM_JSON_NO_REQUIRED_BOOL|key="},
        {"get_int", [&](dm_assoc_key k) { return std::to_string(node->get_int(k)); },
         "dm:DM_JSON_NO_REQUIRED_INTEGER|key=missing", "dm:DM_JSON_NO_REQUIRED_INTEGER|key="},
        {"get_real", [&](dm_assoc_key k) { return number(node->get_real(k)); },
         "dm:DM_JSON_NO_REQUIRED_REAL|key=missing", "dm:DM_JSON_NO_REQUIRED_REAL|key="},
        {"get_string", [&](dm_assoc_key k) { return node->get_string(k); },
         "dm:DM_JSON_NO_REQUIRED_STRING|key=missing",
         "dm:DM_JSON_NO_REQUIRED_STRING|key is nullptr"},
        {"get_node", [&](dm_assoc_key k) { return node->get_node(k)->to_string(); },
         "dm:DM_JSON_NO_REQUIRED_NODE|key=missing", "dm:DM_JSON_NO_REQUIRED_NODE|key="},
        {"get_array", [&](dm_assoc_key k) { return node->get_array(k)->to_string(); },
         "dm:DM_JSON_NO_REQUIRED_ARRAY|key=missing", "dm:DM_JSON_NO_REQUIRED_ARRAY|key="},
        {"add_node", [&](dm_assoc_key k) { return node->add_node(k)->to_string(); }, "{}\n",
         "dm:DM_JSON_NO_REQUIRED_NODE|key="},
        {"add_array", [&](dm_assoc_key k) { return node->add_array(k)->to_string(); }, "[]\n",
         "dm:DM_JSON_NO_REQUIRED_ARRAY|key="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return c.op(std::string("missing")); }), c.absent) << c.name;
        // Takes away what add_node and add_array have created, so that the key is absent again for
        // the next case.
        node->remove("missing");
        EXPECT_EQ(outcome([&] { return c.op(static_cast<const char*>(nullptr)); }), c.null_key)
            << c.name;
    }
    EXPECT_FALSE(node->has_key(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(node->has_key("missing"));
    // In jsoncpp, looking up an absent key through operator[] of a value that is not const adds a
    // null member. A getter written that way would show up here.
    EXPECT_EQ(doc.to_string(), "{\"present\":1}\n");
}

TEST(DmAssocNode, ViewOfWrongKindHasNoDetail) {
    dm_assoc_data doc;
    // The members exist but are of the wrong kind. Unlike for an absent key, the detail is empty,
    // so a caller learns the expected kind but not the key.
    doc.parse(std::string(R"({"n":5,"a":[],"o":{}})"));
    dm_assoc_node* root = doc.get_root();
    EXPECT_EQ(outcome([&] { return root->get_node("n")->to_string(); }),
              "dm:DM_JSON_NO_REQUIRED_NODE|");
    EXPECT_EQ(outcome([&] { return root->get_node("a")->to_string(); }),
              "dm:DM_JSON_NO_REQUIRED_NODE|");
    EXPECT_EQ(outcome([&] { return root->get_array("o")->to_string(); }),
              "dm:DM_JSON_NO_REQUIRED_ARRAY|");
    // Capturing starts here, after the other three failures, so the line looked for comes from the
    // access to "n".
    test::dm_log_capture log;
    EXPECT_EQ(outcome([&] { return root->get_array("n")->to_string(); }),
              "dm:DM_JSON_NO_REQUIRED_ARRAY|");
    EXPECT_TRUE(log.has("error", "dm_assoc_array error(target is not array)")) << log.text();
}

TEST(DmAssocNode, UnknownTypeIsLogged) {
    dm_assoc_data doc;
    doc.parse(std::string(R"({"u":3000000000})"));
    test::dm_log_capture log;
    EXPECT_THROW(doc.get_root()->get_type("u"), dm_exception);
    // The 2 is jsoncpp's own number for an unsigned value. It must not be confused with the 2 that
    // get_type returns for integers.
    EXPECT_TRUE(log.has("error", "unknown value type:2")) << log.text();
}

TEST(DmAssocNode, AddNodeAndAddArrayKeepOrReplace) {
    dm_assoc_data doc;
    doc.parse(std::string(R"({"num":5,"obj":{"x":1},"arr":[1,2],"str":"s"})"));
    dm_assoc_node* root = doc.get_root();
    // A member of the wanted kind is kept with its content, and one of another kind is replaced by
    // an empty one. The number 5 becomes {}, while obj still has its x.
    EXPECT_EQ(root->add_node("num")->to_string(), "{}\n");
    EXPECT_EQ(root->add_node("obj")->to_string(), "{\"x\":1}\n");
    EXPECT_EQ(root->add_array("arr")->to_string(), "[1,2]\n");
    EXPECT_EQ(root->add_array("str")->to_string(), "[]\n");
    dm_assoc_node* fresh = root->add_node("new");
    // The returned view writes straight into the document; nothing has to be put back.
    fresh->set_int("y", 2);
    EXPECT_EQ(doc.to_string(),
              "{\"arr\":[1,2],\"new\":{\"y\":2},\"num\":{},\"obj\":{\"x\":1},\"str\":[]}\n");
}

TEST(DmAssocNode, SettersOverwriteAnyKindAndOrderByKey) {
    dm_assoc_data doc;
    dm_assoc_node* root = doc.get_root();
    root->set_string("b", "first");
    root->set_bool("a", true);
    root->set_int("c", 3000000000LL);
    root->set_real("d", 2.5);
    root->set_null("e");
    root->set_string("f", std::string("q\"uote\\\n"));
    EXPECT_EQ(doc.to_string(),
              "{\"a\":true,\"b\":\"first\",\"c\":3000000000,\"d\":2.5,\"e\":null,"
              "\"f\":\"q\\\"uote\\\\\\n\"}\n");
    EXPECT_EQ(root->get_type("c"), int_value);  // set as signed, unlike a parsed literal

    // The bool gives way to an object, and the next line replaces that object by a number. A
    // setter never fails because of the kind it finds.
    root->add_node("a")->set_int("x", 1);
    root->set_int("a", 4);
    root->set_bool("b", false);
    root->set_string("c", "now text");
    EXPECT_EQ(root->get_type("a"), int_value);
    EXPECT_EQ(root->get_type("b"), bool_value);
    EXPECT_EQ(root->get_string("c"), "now text");

    // Starts with an entry to show that get_keys appends to the list and does not clear it.
    std::vector<std::string> keys{"existing"};
    root->get_keys(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"existing", "a", "b", "c", "d", "e", "f"}));

    EXPECT_EQ(outcome([&] {
                  // A null text is refused before the member is created, so "g" must not exist
                  // afterwards, not even as null.
                  root->set_string("g", static_cast<const char*>(nullptr));
                  return std::string("set");
              }),
              "dm:DM_JSON_NO_REQUIRED_STRING|key=g");
    EXPECT_FALSE(root->has_key("g"));
}

TEST(DmAssocNode, SetNodeSetArrayAndReplaceArray) {
    dm_assoc_data source;
    source.parse(std::string(R"({"inner":{"v":1},"list":[1,{"w":2}]})"));
    // Both views belong to source and are used throughout the test, first as what is copied and
    // then to change the source after the copy.
    dm_assoc_node* inner = source.get_root()->get_node("inner");
    dm_assoc_array* list = source.get_root()->get_array("list");

    dm_assoc_data target;
    dm_assoc_node* root = target.get_root();
    root->set_node("n", inner);
    root->set_array("l", list);
    inner->set_int("v", 99);  // deep copies: the target keeps the old content
    list->append_int(3);
    EXPECT_EQ(target.to_string(), "{\"l\":[1,{\"w\":2}],\"n\":{\"v\":1}}\n");

    struct refusal {
        std::function<void()> op;
        const char* expected;
    };
    // set_node and set_array add new members and never overwrite: an existing key is refused
    // whatever its kind, object n and array l alike. A null source or a null key is refused as
    // well.
    const refusal refusals[] = {
        {[&] { root->set_node("n", inner); }, "dm:DM_JSON_NO_REQUIRED_NODE|key=n"},
        {[&] { root->set_node("l", inner); }, "dm:DM_JSON_NO_REQUIRED_NODE|key=l"},
        {[&] { root->set_node("z", nullptr); }, "dm:DM_JSON_NO_REQUIRED_NODE|key=z"},
        {[&] { root->set_node(static_cast<const char*>(nullptr), inner); },
         "dm:DM_JSON_NO_REQUIRED_NODE|key="},
        {[&] { root->set_array("l", list); }, "dm:DM_JSON_NO_REQUIRED_ARRAY|key=l"},
        {[&] { root->set_array("z", nullptr); }, "dm:DM_JSON_NO_REQUIRED_ARRAY|key=z"},
        {[&] { root->replace_array("z", nullptr); }, "dm:DM_JSON_NO_REQUIRED_ARRAY|key=z"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(outcome([&] {
                      r.op();
                      return std::string("done");
                  }),
                  r.expected);
    }
    // Seven refusals later the text is the same, so nothing was written before a check, and no
    // empty z was left behind.
    EXPECT_EQ(target.to_string(), "{\"l\":[1,{\"w\":2}],\"n\":{\"v\":1}}\n");

    // replace_array is the call that overwrites, even a member of another kind such as object n.
    // The copies have three elements because 3 was appended to the list above.
    root->replace_array("l", list);
    root->replace_array("n", list);
    EXPECT_EQ(target.to_string(), "{\"l\":[1,{\"w\":2},3],\"n\":[1,{\"w\":2},3]}\n");
    // A member replaced by a copy of itself.
    root->replace_array("l", root->get_array("l"));
    // The source lies inside the member being replaced. Clearing the member before copying would
    // leave 0 elements instead of 3.
    EXPECT_EQ(root->get_array("l")->size(), 3u);
}

TEST(DmAssocNode, FromStringReplacesInPlace) {
    dm_assoc_data doc;
    doc.parse(std::string(R"({"keep":1,"sub":{"old":true}})"));
    dm_assoc_node* sub = doc.get_root()->get_node("sub");
    // Replaces the content of the view within its parent. The sibling keep is not touched, and sub
    // goes on showing the new content.
    sub->from_string(R"({"new":[1]} // comment)");
    EXPECT_EQ(doc.to_string(), "{\"keep\":1,\"sub\":{\"new\":[1]}}\n");
    EXPECT_EQ(sub->to_string(), "{\"new\":[1]}\n");

    // Text that parses but is no object gets a different code from text that does not parse. In
    // both cases the old content has to stay, so the new text must be parsed and checked before it
    // is stored.
    EXPECT_EQ(outcome([&] {
                  sub->from_string("[1,2]");
                  return std::string("done");
              }),
              "dm:DM_JSON_NO_REQUIRED_NODE|");
    EXPECT_EQ(outcome([&] {
                  sub->from_string("{\"a\":");
                  return std::string("done");
              }),
              "dm:DM_JSON_EXPRESSION_IS_INVALID|");
    EXPECT_EQ(doc.to_string(), "{\"keep\":1,\"sub\":{\"new\":[1]}}\n");
}

TEST(DmAssocArray, GettersByElementKind) {
    struct element_case {
        const char* value;
        const char* type;
        const char* as_int;
        const char* as_real;
        const char* as_string;
        const char* as_node;
        const char* as_array;
    };
    const char* no_int = "dm:DM_JSON_NO_REQUIRED_INTEGER|index=1";
    const char* no_real = "dm:DM_JSON_NO_REQUIRED_REAL|index=1";
    const char* no_string = "dm:DM_JSON_NO_REQUIRED_STRING|index=1";
    const char* no_node = "dm:DM_JSON_NO_REQUIRED_NODE|index=1";
    const char* no_array = "dm:DM_JSON_NO_REQUIRED_ARRAY|index=1";
    // Elements convert far less than members do: null and true are refused as numbers, with a code
    // of the wrapper instead of the library's error. get_int accepts values without a fraction in
    // the 32-bit range, so 2.0 reads as 2, while 2.5 and -2147483649 are refused. get_real takes
    // those two.
    const element_case cases[] = {
        {"null", "0", no_int, no_real, no_string, no_node, no_array},
        {"true", "1", no_int, no_real, no_string, no_node, no_array},
        {"7", "2", "7", "7", no_string, no_node, no_array},
        {"2147483647", "2", "2147483647", "2147483647", no_string, no_node, no_array},
        {"-2147483648", "2", "-2147483648", "-2147483648", no_string, no_node, no_array},
        {"-2147483649", "2", no_int, "-2147483649", no_string, no_node, no_array},
        {"3000000000", "dm:DM_JSON_HAS_UNKNOWN_TYPE_VALUE|type=2", no_int, "3000000000", no_string,
         no_node, no_array},
        {"2.5", "3", no_int, "2.5", no_string, no_node, no_array},
        {"2.0", "3", "2", "2", no_string, no_node, no_array},
        {"\"s\"", "4", no_int, no_real, "s", no_node, no_array},
        {"[9]", "5", no_int, no_real, no_string, no_node, "[9]\n"},
        {"{\"o\":1}", "6", no_int, no_real, no_string, "{\"o\":1}\n", no_array},
    };
    for (const auto& c : cases) {
        dm_assoc_data doc;
        // A leading 0 puts the value at index 1, so the details show that the real index is
        // reported and not a constant 0.
        doc.parse("{\"a\":[0," + std::string(c.value) + "]}");
        dm_assoc_array* array = doc.get_root()->get_array("a");
        // Stops the case if parsing went wrong, before index 1 is used.
        ASSERT_EQ(array->size(), 2u);
        EXPECT_EQ(outcome([&] { return std::to_string(array->get_type(1)); }), c.type) << c.value;
        EXPECT_EQ(outcome([&] { return std::to_string(array->get_int(1)); }), c.as_int) << c.value;
        EXPECT_EQ(outcome([&] { return number(array->get_real(1)); }), c.as_real) << c.value;
        EXPECT_EQ(outcome([&] { return array->get_string(1); }), c.as_string) << c.value;
        EXPECT_EQ(outcome([&] { return array->get_node(1)->to_string(); }), c.as_node) << c.value;
        EXPECT_EQ(outcome([&] { return array->get_array(1)->to_string(); }), c.as_array) << c.value;
    }
}

TEST(DmAssocArray, IndexOutOfRangeIsReportedAndLogged) {
    dm_assoc_data doc;
    dm_assoc_array* array = doc.get_root()->add_array("a");
    test::dm_log_capture log;
    // The array is still empty, so even index 0 is refused. The log line is worded differently
    // from the one after an element has been added.
    EXPECT_EQ(outcome([&] { return std::to_string(array->get_type(0)); }),
              "dm:DM_JSON_ARRAY_INDEX_IS_INVALID|index=0");
    EXPECT_TRUE(log.has("error", "dm_assoc_array error(index(0) is not valid)")) << log.text();
    array->append_int(1);
    // The largest 32-bit index. Converted to a signed number it would be -1 and could pass a check
    // against the upper end alone.
    EXPECT_EQ(outcome([&] { return std::to_string(array->get_int(4294967295u)); }),
              "dm:DM_JSON_ARRAY_INDEX_IS_INVALID|index=4294967295");
    EXPECT_TRUE(log.has("error", "dm_assoc_array error(index(4294967295) is out of range)"))
        << log.text();
    EXPECT_EQ(outcome([&] { return array->get_string(1); }),
              "dm:DM_JSON_ARRAY_INDEX_IS_INVALID|index=1");
    // Index 0 now exists but holds an integer, so the failure changes from the index to the kind.
    EXPECT_EQ(outcome([&] { return array->get_string(0); }),
              "dm:DM_JSON_NO_REQUIRED_STRING|index=0");
    EXPECT_TRUE(log.has("error", "dm_assoc_array error(target is not string)")) << log.text();
}

TEST(DmAssocArray, RefusalsAreLogged) {
    dm_assoc_data doc;
    doc.parse(std::string(R"({"a":[3000000000,"s"]})"));
    dm_assoc_array* array = doc.get_root()->get_array("a");
    struct logged_case {
        std::function<void()> op;
        const char* line;
    };
    // The number at index 0 serves the refusals by type and as a string, the text at index 1 the
    // others.
    const logged_case cases[] = {
        {[&] { array->get_type(0); }, "dm_assoc_array error(dm_assoc_type_t(2) is not supported)"},
        {[&] { array->get_int(1); }, "dm_assoc_array error(target is not int)"},
        {[&] { array->get_real(1); }, "dm_assoc_array error(target is not double)"},
        {[&] { array->get_string(0); }, "dm_assoc_array error(target is not string)"},
        {[&] { array->get_node(1); }, "dm_assoc_array error(target is not node)"},
        {[&] { array->get_array(1); }, "dm_assoc_array error(target is not array)"},
    };
    for (const auto& c : cases) {
        test::dm_log_capture log;
        EXPECT_THROW(c.op(), dm_exception) << c.line;
        // Compares the whole log, so each refusal must write exactly one line. The capture is made
        // anew for each case to keep earlier lines out.
        EXPECT_EQ(log.text(), std::string("error|") + c.line + "\n");
    }
}

TEST(DmAssocArray, AppendAndBuildInPlace) {
    dm_assoc_data doc;
    dm_assoc_array* array = doc.get_root()->add_array("a");
    array->append_null();
    array->append_bool(false);
    array->append_int(-4);
    array->append_real(0.5);
    array->append_string("t");
    dm_assoc_data other;
    other.get_root()->set_int("x", 1);
    // Copies the root of another document. add_array and add_node further down create the element
    // in place instead and return a view of it.
    array->append_node(other.get_root());
    dm_assoc_array* nested = array->add_array();
    nested->append_string("DM_X");
    // Grows the array while nested is still held. The next line uses nested again, so a view of an
    // element has to stay valid when later elements are added.
    array->add_node()->set_string("k", "v");
    // Appends a copy of an element of the same array, so the source lies inside the target.
    array->append_array(nested);
    other.get_root()->set_int("x", 2);  // the appended copy does not follow
    EXPECT_EQ(doc.to_string(),
              "{\"a\":[null,false,-4,0.5,\"t\",{\"x\":1},[\"DM_X\"],{\"k\":\"v\"},[\"DM_X\"]]}\n");
    EXPECT_EQ(array->size(), 9u);
    // A null source throws instead of appending a null element.
    EXPECT_THROW(array->append_node(nullptr), dm_exception);
    EXPECT_THROW(array->append_array(nullptr), dm_exception);
}

// The JSON writer: the same compact text as jsoncpp's classic FastWriter, byte for byte, except
// that UTF-8 texts are written as they are instead of as \u escapes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string classic_compact(const Json::Value& value) {
    return Json::FastWriter().write(value);
}
#pragma GCC diagnostic pop

// Builds a random JSON value for comparing the two writers. depth is the number of containers
// around it, and non_ascii allows multi-byte characters in texts and keys. The random numbers come
// from the caller's generator alone, so a constant seed gives the same documents on every run.
Json::Value random_value(std::mt19937& rng, int depth, bool non_ascii) {
    // Characters that a writer may have to escape, mixed with plain ones. The slash and the blank
    // are there to catch a writer that escapes too much.
    static const char* const pieces[] = {"a",    "\"",   "\\", "/", "\n", "\t", "\x01",
                                         "\x1f", "\x7f", " ",  "z", "\b", "\f", "\r"};
    // Whole characters of two, three and four bytes, so that joining pieces never makes broken
    // UTF-8.
    static const char* const wide[] = {"\xe6\x97\xa5",     "\xe6\x9c\xac", "\xc3\xa9",
                                       "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xe2\x80\xa8"};
    auto text = [&] {
        std::string s;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            if (non_ascii && rng() % 3 == 0) {
                s += wide[rng() % std::size(wide)];
            } else {
                s += pieces[rng() % std::size(pieces)];
            }
        }
        // A writer that takes texts as C strings would cut them off here.
        if (rng() % 8 == 0) s.push_back('\0');  // an embedded NUL
        return s;
    };
    // From depth 4 on the choice is limited to the five kinds without children, so containers nest
    // at most four deep and the recursion ends.
    const unsigned kind = depth >= 4 ? rng() % 5 : rng() % 7;
    switch (kind) {
        case 0:
            return Json::Value();
        case 1:
            // The range is -1073741824 to 1073741823. The random part stays below 2^31, so it fits
            // an int before the subtraction.
            return Json::Value(static_cast<int>(rng() % (1u << 31)) - (1 << 30));
        case 2: {
            // Values whose text is easily got wrong: negative zero, the smallest double, a whole
            // number stored as a real, and infinity and NaN, for which JSON has no literal.
            static const double specials[] = {0.1,
                                              -0.0,
                                              1e300,
                                              5e-324,
                                              1.0 / 3.0,
                                              123456.0,
                                              2.5,
                                              std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN()};
            if (rng() % 2 == 0) return Json::Value(specials[rng() % std::size(specials)]);
            // A random 32-bit number times a power of two from -40 to 39 gives very small,
            // fractional and large reals.
            return Json::Value(
                std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40));
        }
        case 3: {
            const std::string s = text();
            // Built from a begin and an end pointer, since the constructor for a plain C string
            // would stop at an embedded NUL.
            return Json::Value(s.data(), s.data() + s.size());
        }
        case 4:
            return Json::Value(rng() % 2 == 0);
        case 5: {
            Json::Value array(Json::arrayValue);
            // About one array in four has 30 elements, the others 0 to 3.
            const unsigned n = rng() % 4 == 0 ? 30 : rng() % 4;  // long arrays too
            for (unsigned i = 0; i < n; ++i) array.append(random_value(rng, depth + 1, non_ascii));
            return array;
        }
        default: {
            Json::Value object(Json::objectValue);
            const unsigned n = rng() % 4;
            // Keys are random as well and may be empty or equal. An equal key overwrites its
            // member, so an object can end up with fewer than n.
            for (unsigned i = 0; i < n; ++i)
                object[text()] = random_value(rng, depth + 1, non_ascii);
            return object;
        }
    }
}

std::string write_with(const Json::Value& value) {
    dm_assoc_data doc;
    // Puts the value in directly instead of parsing it, so that infinity, NaN and embedded NULs
    // reach the writer as they are.
    doc.json() = value;
    return doc.to_string();
}

TEST(DmAssocDataWriter, AsciiDocumentsMatchTheClassicCompactForm) {
    // A constant seed makes a failure repeatable; the index printed with it tells which document
    // it was.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const Json::Value value = random_value(rng, 0, false);
        ASSERT_EQ(write_with(value), classic_compact(value)) << i;
    }
    // Corner cases at the root, which the random documents might not hit: empty containers, null,
    // an empty text and negative zero.
    for (const Json::Value& fixed : {Json::Value(Json::arrayValue), Json::Value(Json::objectValue),
                                     Json::Value(), Json::Value(""), Json::Value(-0.0)}) {
        EXPECT_EQ(write_with(fixed), classic_compact(fixed));
    }
}

// The classic text with its \u escapes of characters from U+0020 on turned back into UTF-8.
std::string unescape_non_control(const std::string& classic) {
    std::string out;
    // Reads the four hexadecimal digits that start at a position.
    auto hex = [&](std::size_t at) { return std::stoul(classic.substr(at, 4), nullptr, 16); };
    for (std::size_t i = 0; i < classic.size(); ++i) {
        if (classic[i] != '\\') {
            out.push_back(classic[i]);
            continue;
        }
        if (classic[i + 1] != 'u' || hex(i + 2) < 0x20) {
            out.append(classic, i, 2);
            ++i;
            continue;
        }
        unsigned long cp = hex(i + 2);
        // Moves from the backslash to the last digit of the six-character escape; the loop's own
        // step then goes past it.
        i += 5;
        if (cp >= 0xd800 && cp < 0xdc00) {  // a surrogate pair
            // i stands on the last digit of the first half, so the digits of the second half start
            // three further on. For d83d and de00: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (hex(i + 3) - 0xdc00);
            i += 6;
        }
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        } else if (cp < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits, the last six of them added after the branches.
            // U+65E5 becomes e6 97 a5.
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        } else {
            // Four bytes carry 3, 6, 6 and 6 bits. U+1F600 becomes f0 9f 98 80.
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        }
        if (cp >= 0x80) out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    return out;
}

TEST(DmAssocDataWriter, Utf8TextsLeaveAsTheyAre) {
    EXPECT_EQ(write_with(Json::Value("\xe6\x97\xa5\xe6\x9c\xac")),
              "\"\xe6\x97\xa5\xe6\x9c\xac\"\n");
    EXPECT_EQ(write_with(Json::Value("\xf0\x9f\x98\x80\x01")), "\"\xf0\x9f\x98\x80\\u0001\"\n");
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        const Json::Value value = random_value(rng, 0, true);
        const std::string text = write_with(value);
        // The expected text comes from the classic writer with its escapes undone, so this
        // comparison covers numbers, key order and punctuation along with the texts.
        ASSERT_EQ(text, unescape_non_control(classic_compact(value))) << i;
    }
}

}  // namespace
}  // namespace qel::dm::util
