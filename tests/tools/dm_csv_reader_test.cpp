/*
 * Feeds CSV text through a streaming reader and compares records, positions and errors with
 * expected ones. The reader is driven by calling next() until it returns false, and the fields,
 * their lines and the blank flag describe the record last read. Most tests vary where quotes, line
 * breaks and multi-byte characters fall, including on the edges of the read buffer. The UTF-8
 * check is also tested on its own, since a bad byte has to be reported with the position of its
 * field.
 */
#include "qel/dm/kcf/dm_csv_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using qel::dm::kcf::dm_csv_error;
using qel::dm::kcf::dm_csv_reader;
using qel::dm::kcf::is_valid_utf8;

using records = std::vector<std::vector<std::string>>;

// Runs the reader to the end and copies the fields into strings, because the reader and its stream
// are gone once this returns. A dm_csv_error passes through to the caller.
records read_all(const std::string& text, size_t buffer_size = 1 << 20) {
    std::istringstream in(text);
    dm_csv_reader reader(in, buffer_size);
    records out;
    while (reader.next()) {
        std::vector<std::string> fields;
        for (size_t i = 0; i < reader.field_count(); ++i) fields.emplace_back(reader.field(i));
        out.push_back(fields);
    }
    return out;
}

TEST(dm_csv_reader, records_and_fields) {
    // A final line break ends the last record and does not open another one. A comma always starts
    // a further field, so "a,," has three, and a blank line is a record with one empty field.
    const struct {
        const char* what;
        std::string input;
        records expected;
    } cases[] = {
        {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"CR LF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"lone CR", "a\rb\r", {{"a"}, {"b"}}},
        {"empty fields", "a,,\n,\n", {{"a", "", ""}, {"", ""}}},
        {"quoted comma and quotes",
         "\"x,y\",\"he said \"\"hi\"\"\"\n",
         {{"x,y", "he said \"hi\""}}},
        {"quoted line breaks",
         "\"two\nlines\",\"cr\r\nlf\"\nz,w\n",
         {{"two\nlines", "cr\r\nlf"}, {"z", "w"}}},
        {"quoted empty", "\"\",a\n", {{"", "a"}}},
        {"blanks are kept", " a , b \n", {{" a ", " b "}}},
        {"blank line", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
        {"byte-order mark", "\xEF\xBB\xBFname\n\xE6\x9D\xB1\n", {{"name"}, {"\xE6\x9D\xB1"}}},
        {"empty input", "", {}},
        {"only a mark", "\xEF\xBB\xBF", {}},
    };
    // Small buffers put every byte pair of the inputs on a buffer edge.
    for (size_t buffer_size : {size_t{4}, size_t{5}, size_t{1} << 20}) {
        for (const auto& c : cases) {
            EXPECT_EQ(read_all(c.input, buffer_size), c.expected) << c.what << " " << buffer_size;
        }
    }
}

TEST(dm_csv_reader, blank_lines_are_told_apart_from_quoted_empty_fields) {
    // Both lines yield one record with one empty field, so is_blank() is the means of telling them
    // apart.
    std::istringstream in("\n\"\"\n");
    dm_csv_reader reader(in);
    ASSERT_TRUE(reader.next());
    EXPECT_TRUE(reader.is_blank());
    ASSERT_TRUE(reader.next());
    EXPECT_FALSE(reader.is_blank());
    EXPECT_EQ(reader.field_count(), 1u);
    EXPECT_FALSE(reader.next());
}

TEST(dm_csv_reader, lines_count_physical_lines_including_those_inside_quotes) {
    std::istringstream in("h1,h2\n\"x\ny\",b\nc,\"d\n\ne\"\nlast,row\n");
    dm_csv_reader reader(in);
    std::vector<std::pair<uint64_t, uint64_t>> lines;
    while (reader.next()) lines.emplace_back(reader.field_line(0), reader.field_line(1));
    EXPECT_EQ(lines, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 3}, {4, 4}, {7, 7}}));
    // The four records take 6, 8, 9 and 9 bytes, quotes and line breaks included.
    EXPECT_EQ(reader.bytes_consumed(), 32u);
}

TEST(dm_csv_reader, bad_input_names_line_and_column) {
    const struct {
        std::string input;
        uint64_t line;
        size_t column;
        const char* message;
    } cases[] = {
        {"a,b\"c\n", 1, 2, "double quote inside an unquoted field"},
        {"x\ny,\"abc\ndef", 2, 2, "quoted field is not closed"},
        {"\"ab\"c\n", 1, 1, "unexpected character after a closing double quote"},
        {"a,\xFF\n", 1, 2, "text is not UTF-8"},
        {"ok\n\"multi\nline\",\xC3\x28\n", 3, 2, "text is not UTF-8"},
        {"a,b\n1,\"2\n3\xE6\x9D\"\n", 2, 2, "text is not UTF-8"},
    };
    for (const auto& c : cases) {
        try {
            read_all(c.input);
            ADD_FAILURE() << "no error for " << c.input;
        } catch (const dm_csv_error& e) {
            EXPECT_EQ(e.line(), c.line) << c.input;
            EXPECT_EQ(e.column(), c.column) << c.input;
            EXPECT_EQ(e.message(), c.message) << c.input;
            EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ", column " +
                                                 std::to_string(c.column) + ": " + c.message);
        }
    }
}

TEST(dm_csv_reader, utf8_validation) {
    // Looking at lead and continuation bytes is not enough. The surrogate case has the shape of a
    // correct three-byte character, so the decoded value has to be checked as well.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xE6\x9D\xB1\xE4\xBA\xAC", true},  // 東京
        {"\xF0\x9F\x98\x80", true},          // U+1F600
        {"\xC0\x80", false},                 // overlong NUL
        {"\xE0\x80\xAF", false},             // overlong slash
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // beyond U+10FFFF
        {"\xE6\x9D", false},                 // cut short
        {"\x80", false},                     // stray continuation byte
        {"\xF8\x88\x80\x80\x80", false},     // five-byte form
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(dm_csv_reader, fields_crossing_the_read_buffer_stay_whole) {
    // Several MiB, so that quoted fields, doubled quotes and CR LF pairs fall on buffer edges.
    std::string input;
    std::vector<std::string> expected;
    for (int i = 0; i < 200'000; ++i) {
        // Every text holds quotes, a comma and a line feed, and its tail grows from 0 to 6
        // letters, so that the records drift against the buffer edges. Row 8, for example, ends in
        // one x.
        const std::string text = "v" + std::to_string(i) + "\"q\",\n" + std::string(i % 7, 'x');
        expected.push_back(text);
        input += std::to_string(i) + ",\"";
        // Inside a quoted field a quote is written twice, other characters as they are.
        for (char c : text) input += c == '"' ? std::string("\"\"") : std::string(1, c);
        input += "\"\r\n";
    }
    std::istringstream in(input);
    dm_csv_reader reader(in);
    size_t row = 0;
    while (reader.next()) {
        // Guards expected[row] against extra records. Assertions stop at the first bad row instead
        // of reporting up to 200,000 of them.
        ASSERT_LT(row, expected.size());
        ASSERT_EQ(reader.field_count(), 2u);
        ASSERT_EQ(reader.field(0), std::to_string(row));
        ASSERT_EQ(reader.field(1), expected[row]);
        ++row;
    }
    EXPECT_EQ(row, expected.size());
    // Counts the raw input, so doubled quotes and CR LF pairs count in full although the fields
    // hold less.
    EXPECT_EQ(reader.bytes_consumed(), input.size());
}

}  // namespace
