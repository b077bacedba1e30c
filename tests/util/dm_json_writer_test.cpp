// The text writer against the document model: whatever values, keys and nesting, the writer's
// text must be the document's text byte for byte (without the document's final line feed), since
// answers written either way reach the same clients.
#include "qel/dm/util/dm_json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::util {
namespace {

// model and member contain each other: a member holds a model by value, and a model holds a vector
// of members. std::vector may be declared with an incomplete element type, so this declaration is
// enough until member is defined.
struct member;

// A value to be written both ways.
struct model {
    // The order matters to random_model, which draws a kind by number: the two containers must
    // stay last so that drawing from the first five gives only values without children.
    enum kind_t { null_kind, bool_kind, int_kind, real_kind, text_kind, array_kind, object_kind };
    // Selects the one field below that counts; the others keep their defaults and are ignored by
    // both paths.
    kind_t kind = null_kind;
    bool flag = false;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;
    std::vector<model> elements;
    std::vector<member> members;  // keys distinct up to a zero byte

    // Defined below, where member is complete.
    model();
    model(const model&);
    model(model&&) noexcept;
    model& operator=(const model&);
    model& operator=(model&&) noexcept;
    ~model();
};

// A key and its value.
struct member : std::pair<std::string, model> {
    using pair::pair;
};

// Defaulted here and not in the class, because copying, moving or destroying the vector of members
// needs the complete member type.
model::model() = default;
model::model(const model&) = default;
model::model(model&&) noexcept = default;
model& model::operator=(const model&) = default;
model& model::operator=(model&&) noexcept = default;
model::~model() = default;

std::string cut_key(const std::string& key) {
    // Without a zero byte, find gives npos and substr returns the whole key; "a\0b" becomes "a",
    // and a key starting with a zero byte becomes empty.
    return key.substr(0, key.find('\0'));
}

// The document path, through the views as the operations use them.
void build_array(dm_assoc_array& array, const model& m);

// Sets one member of an object node. For containers the node first creates the empty child and
// returns it, and the recursion fills it in place, so nothing is built apart and attached later.
void build_member(dm_assoc_node& node, const std::string& key, const model& m) {
    switch (m.kind) {
        case model::null_kind:
            node.set_null(key);
            break;
        case model::bool_kind:
            node.set_bool(key, m.flag);
            break;
        case model::int_kind:
            node.set_int(key, m.integer);
            break;
        case model::real_kind:
            node.set_real(key, m.real);
            break;
        case model::text_kind:
            node.set_string(key, m.text);
            break;
        case model::array_kind:
            build_array(*node.add_array(key), m);
            break;
        case model::object_kind: {
            dm_assoc_node& child = *node.add_node(key);
            // Members go in as the model lists them, unsorted and with uncut keys: ordering and
            // cutting are left to the document, whose result is the reference.
            for (const auto& [k, v] : m.members) build_member(child, k, v);
            break;
        }
    }
}

// The counterpart of build_member for elements, which have no key and are appended in order. The
// two call each other for mixed nesting.
void build_array(dm_assoc_array& array, const model& m) {
    for (const model& e : m.elements) {
        switch (e.kind) {
            case model::null_kind:
                array.append_null();
                break;
            case model::bool_kind:
                array.append_bool(e.flag);
                break;
            case model::int_kind:
                array.append_int(e.integer);
                break;
            case model::real_kind:
                array.append_real(e.real);
                break;
            case model::text_kind:
                array.append_string(e.text);
                break;
            case model::array_kind:
                build_array(*array.add_array(), e);
                break;
            case model::object_kind: {
                dm_assoc_node& child = *array.add_node();
                for (const auto& [k, v] : e.members) build_member(child, k, v);
                break;
            }
        }
    }
}

std::string document_text(const model& root) {
    dm_assoc_data document;
    // Only the root's members are read, never its kind, so callers must pass an object; a root of
    // another kind would silently come out as an object without members.
    for (const auto& [k, v] : root.members) build_member(*document.get_root(), k, v);
    std::string text = document.to_string();
    // Confirms that the byte removed next really is the line feed and not part of the text.
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    return text;
}

// The writer path: members in key order, as a document holds them.
void write(dm_json_writer& writer, const model& m) {
    switch (m.kind) {
        case model::null_kind:
            writer.null_value();
            break;
        case model::bool_kind:
            writer.bool_value(m.flag);
            break;
        case model::int_kind:
            writer.int_value(m.integer);
            break;
        case model::real_kind:
            writer.real_value(m.real);
            break;
        case model::text_kind:
            writer.text_value(m.text);
            break;
        case model::array_kind:
            writer.begin_array();
            for (const model& e : m.elements) write(writer, e);
            writer.end_array();
            break;
        case model::object_kind: {
            writer.begin_object();
            // Pointers spare a copy of each subtree; they stay valid because the model is const
            // and unchanged during the write.
            std::vector<std::pair<std::string, const model*>> by_original;
            for (const auto& [k, v] : m.members) by_original.emplace_back(k, &v);
            // The writer emits members in the order it is given them, so the sorting has to happen
            // here. Cut keys are distinct within an object, so there are no ties whose order could
            // vary.
            std::sort(by_original.begin(), by_original.end(), [](const auto& a, const auto& b) {
                return cut_key(a.first) < cut_key(b.first);
            });
            for (const auto& [k, v] : by_original) {
                writer.key(k);  // the writer cuts it
                write(writer, *v);
            }
            writer.end_object();
            break;
        }
    }
}

std::string writer_text(const model& root) {
    std::string text;
    // The writer puts its output into this string, which must therefore outlive it.
    dm_json_writer writer(text);
    write(writer, root);
    return text;
}

// Keys are not checked here: the caller must keep them distinct after cutting.
model object_of(std::vector<member> members) {
    model m;
    m.kind = model::object_kind;
    m.members = std::move(members);
    return m;
}

model array_of(std::vector<model> elements) {
    model m;
    m.kind = model::array_kind;
    m.elements = std::move(elements);
    return m;
}

model real_of(double value) {
    model m;
    m.kind = model::real_kind;
    m.real = value;
    return m;
}

model int_of(int64_t value) {
    model m;
    m.kind = model::int_kind;
    m.integer = value;
    return m;
}

model text_of(std::string value) {
    model m;
    m.kind = model::text_kind;
    m.text = std::move(value);
    return m;
}

double real_from_bits(uint64_t bits) {
    double value;
    // Copying the bytes is the defined way to reinterpret them; reading the integer through a
    // double pointer would break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Bytes that texts are made of: plain ones, the escaped ones, UTF-8 of two to four bytes, and
// bytes that are not UTF-8.
const std::vector<std::string>& text_pieces() {
    // Built once, on the first call, and shared by all later ones. The broken pieces are a lone
    // continuation byte, a byte UTF-8 never uses, a lead byte without its follower and an encoded
    // surrogate. Joined at random they can also become valid: "\xc3" followed by "\x80" is a
    // proper two-byte character.
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> p = {"a",
                                      "Z",
                                      "0",
                                      " ",
                                      "/",
                                      "\"",
                                      "\\",
                                      "\x7f",
                                      "\xc3\xa9",
                                      "\xe6\x97\xa5",
                                      "\xf0\x9f\x98\x80",
                                      "\x80",
                                      "\xff",
                                      "\xc3",
                                      "\xed\xa0\x80"};
        // The count-and-character constructor keeps the zero byte as a text of length 1. Through
        // it random keys get zero bytes, and so the cutting is exercised.
        for (int c = 0; c < 0x20; ++c) p.emplace_back(1, static_cast<char>(c));
        return p;
    }();
    return pieces;
}

std::string random_text(std::mt19937_64& rng, size_t max_pieces) {
    std::string text;
    // From 0 to max_pieces inclusive, so empty texts and empty keys occur as well.
    const size_t n = rng() % (max_pieces + 1);
    for (size_t i = 0; i < n; ++i) text += text_pieces()[rng() % text_pieces().size()];
    return text;
}

double random_real(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0:  // any bit pattern: subnormals, NaNs and infinities among them
            return real_from_bits(rng());
        case 1:  // eighths, as in the column files
            // Gives -125000.0 to 125000.0 in steps of 0.125, all exact in binary. The cast to a
            // signed type comes before the subtraction, which would otherwise wrap for small
            // draws.
            return static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 8.0;
        case 2:  // whole numbers and powers of ten, which need the ".0" or show an exponent
            // Exponents run from -30 to 30; the inner cast to int is needed for the negative ones,
            // since the draw is unsigned. The factor may be 0, which gives plain zeros.
            return std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 61) - 30)) *
                   static_cast<double>(rng() % 1000);
        default: {
            // 1e16 has 17 digits and 1e17 has 18, so they lie on either side of the 17 significant
            // digits the reals are written with.
            const double special[] = {0.0,
                                      -0.0,
                                      0.1,
                                      1e16,
                                      1e17,
                                      123456789012345678.0,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
            return special[rng() % std::size(special)];
        }
    }
}

model random_model(std::mt19937_64& rng, int depth) {
    model m;
    // Ends the recursion: calls start at depth 1, containers can appear at depths 1 and 2, and at
    // depth 3 only the first five kinds are drawn.
    const int kinds = depth < 3 ? 7 : 5;
    m.kind = static_cast<model::kind_t>(rng() % kinds);
    switch (m.kind) {
        case model::bool_kind:
            m.flag = rng() % 2 == 0;
            break;
        case model::int_kind:
            // Half the draws cover the full 64-bit range and half stay within -1000 to 1000, which
            // the full range would practically never hit.
            m.integer = rng() % 2 == 0 ? static_cast<int64_t>(rng())
                                       : static_cast<int64_t>(rng() % 2001) - 1000;
            break;
        case model::real_kind:
            m.real = random_real(rng);
            break;
        case model::text_kind:
            m.text = random_text(rng, 6);
            break;
        case model::array_kind:
            for (size_t n = rng() % 6; n > 0; --n)
                m.elements.push_back(random_model(rng, depth + 1));
            break;
        case model::object_kind: {
            std::map<std::string, bool> seen;
            for (size_t n = rng() % 6; n > 0; --n) {
                std::string key = random_text(rng, 3);
                // Keeps the model's rule on keys: "a" and "a\0b" both cut to "a", and write would
                // emit that member twice. A repeated key is skipped, not redrawn, so an object may
                // end up with fewer members than were drawn.
                if (!seen.emplace(cut_key(key), true).second) continue;
                m.members.emplace_back(std::move(key), random_model(rng, depth + 1));
            }
            break;
        }
        default:
            break;
    }
    return m;
}

TEST(dm_json_writer, values_as_the_document_writes_them) {
    struct value_case {
        const char* name;
        model value;
        const char* expected;  // the value's text
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The texts are written out by hand. Reals show 17 significant digits and whole ones keep
    // ".0", so they remain reals when read back. NaN has no JSON number and becomes null, while
    // 1e+9999 is a valid number too large for a double. The slash, the delete byte and UTF-8 pass
    // through unescaped.
    const value_case cases[] = {
        {"zero", int_of(0), "0"},
        {"smallest int", int_of(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"largest int", int_of(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {"whole real", real_of(100.0), "100.0"},
        {"negative zero", real_of(-0.0), "-0.0"},
        {"tenth", real_of(0.1), "0.10000000000000001"},
        {"eighth", real_of(-12.125), "-12.125"},
        {"large real", real_of(1e20), "1e+20"},
        {"small real", real_of(1e-5), "1.0000000000000001e-05"},
        {"longest real", real_of(-std::numeric_limits<double>::min()), "-2.2250738585072014e-308"},
        {"smallest subnormal", real_of(std::numeric_limits<double>::denorm_min()),
         "4.9406564584124654e-324"},
        {"NaN", real_of(nan), "null"},
        {"infinity", real_of(inf), "1e+9999"},
        {"negative infinity", real_of(-inf), "-1e+9999"},
        {"empty text", text_of(""), R"("")"},
        {"quote and backslash", text_of("a\"b\\c/"), R"("a\"b\\c/")"},
        {"short escapes", text_of("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {"other control bytes", text_of(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
        {"delete", text_of("\x7f"), "\"\x7f\""},
        {"UTF-8", text_of("\xe6\x97\xa5\xf0\x9f\x98\x80"), "\"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"empty array", array_of({}), "[]"},
        {"empty object", object_of({}), "{}"},
    };
    for (const value_case& c : cases) {
        const model root = object_of({{"v", c.value}});
        // The fixed text catches an error that both paths share, which the comparison on the next
        // line could not see.
        EXPECT_EQ(writer_text(root), std::string(R"({"v":)") + c.expected + "}") << c.name;
        EXPECT_EQ(writer_text(root), document_text(root)) << c.name;
    }
}

TEST(dm_json_writer, random_documents_match_the_document_text) {
    // A fixed seed repeats the same documents on every run, so the index printed on a failure
    // leads back to the failing one.
    std::mt19937_64 rng(20270104);
    for (int i = 0; i < 3000; ++i) {
        model root = random_model(rng, 1);
        // A document's root is an object, so any other value is wrapped as a member.
        if (root.kind != model::object_kind) root = object_of({{"k", root}});
        ASSERT_EQ(writer_text(root), document_text(root)) << i;
    }
}

TEST(dm_json_writer, texts_of_every_byte_match_the_document_text) {
    // Each byte alone and between plain ones, and every key cut at a zero byte.
    for (int c = 0; c < 256; ++c) {
        const std::string byte(1, static_cast<char>(c));
        // The text serves as key and as value, because the two may be escaped differently and only
        // keys are cut. For the zero byte, "x\0y" gives the keys "x" and "kx"; the leading "k"
        // keeps the two keys distinct for every byte.
        for (const std::string& text : {byte, "x" + byte + "y"}) {
            const model root =
                object_of({{text, text_of(text)}, {"k" + text, array_of({text_of(text)})}});
            ASSERT_EQ(writer_text(root), document_text(root)) << c;
        }
    }
}

TEST(dm_assoc_node_to_string_with, puts_the_text_in_the_members_place) {
    std::mt19937_64 rng(5);
    // Random keys can come out as "a" or empty, so these two may replace an existing member. The
    // other three contain letters no text piece has, so they are always added as new members, at
    // different places in the key order.
    const char* const keys[] = {"response_param", "a", "zz", "m", ""};
    for (int i = 0; i < 1000; ++i) {
        model root = random_model(rng, 1);
        if (root.kind != model::object_kind) root = object_of({});
        const std::string key = keys[rng() % std::size(keys)];
        const model value = random_model(rng, 1);

        // The expected text: the document with the member set to the value.
        model expected = root;
        // Compares cut keys, since a member "a\0x" occupies the place of "a" in the document.
        expected.members.erase(
            std::remove_if(expected.members.begin(), expected.members.end(),
                           [&](const auto& m) { return cut_key(m.first) == key; }),
            expected.members.end());
        // Appending at the end is enough: document_text passes through a document, which puts the
        // member in key order.
        expected.members.emplace_back(key, value);

        dm_assoc_data document;
        for (const auto& [k, v] : root.members) build_member(*document.get_root(), k, v);
        std::string text = writer_text(object_of({{"v", value}}));
        // Drops the five bytes {"v": in front and the closing brace: {"v":12} has 8 bytes, and
        // substr(5, 2) leaves 12.
        text = text.substr(5, text.size() - 6);  // the value alone
        // The spare room lets the rest of the document fit around the value without a new
        // allocation. It also forces the text onto the heap, as a short string stored inside the
        // object would change address when moved. It must precede data(), because reserving may
        // move the buffer.
        text.reserve(text.size() + 4096);
        const char* const buffer = text.data();
        std::string out;
        document.get_root()->to_string_with(key, std::move(text), out);
        // document_text removed the final line feed, whereas to_string_with keeps it, so it is
        // added back.
        ASSERT_EQ(out, document_text(expected) + "\n") << i;
        // The value's buffer became the text: nothing of the value was copied.
        EXPECT_EQ(out.data(), buffer) << i;
    }
}

}  // namespace
}  // namespace qel::dm::util
