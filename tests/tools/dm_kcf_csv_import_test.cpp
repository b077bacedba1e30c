/*
 * Checks the CSV importer through what it leaves behind. A test writes CSV text into a temporary
 * directory, imports it, then looks at the returned result, reads the column file back cell by
 * cell, or exports it and compares the text with the input. Import only returns the description of
 * time columns (the sidecar), so tests that expect time texts back write it beside the column file
 * before they export. Failing input is checked by the line and column that the error names, and by
 * the output file that must not appear.
 */
#include "qel/dm/kcf/dm_kcf_csv_import.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_csv_reader.h"
#include "qel/dm/kcf/dm_kcf_csv_export.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_csv_error;
using qel::dm::kcf::dm_csv_import_options;
using qel::dm::kcf::dm_csv_import_result;
using qel::dm::kcf::dm_kcf_file;
using qel::dm::kcf::export_csv;
using qel::dm::kcf::import_csv;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::table::timestamp_t;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::util::dm_exception;

// gtest builds a new fixture for each test, so no files pass from one test to the next. Inside one
// test, repeated imports use the same input and output names, and a read or export sees the last
// successful import.
class dm_kcf_csv_import_test : public ::testing::Test {
  protected:
    // Imports csv text; returns the result, the column file at kcf_.
    dm_csv_import_result import(const std::string& csv, const dm_csv_import_options& options = {}) {
        return import_csv(dir_.write("in.csv", csv), kcf_, options);
    }
    // Exports whatever kcf_ holds now, so an import must have succeeded first.
    std::string exported() {
        std::ostringstream out;
        export_csv(kcf_, out);
        return out.str();
    }
    // The error import() raises, as "line:column: message".
    std::string csv_error(const std::string& csv, const dm_csv_import_options& options = {}) {
        // Only dm_csv_error is turned into text. Another exception type leaves this method and
        // fails the test.
        try {
            import(csv, options);
        } catch (const dm_csv_error& e) {
            return std::to_string(e.line()) + ":" + std::to_string(e.column()) + ": " + e.message();
        }
        // A text that matches no expected message, so an import that wrongly succeeds shows up in
        // the comparison.
        return "no error";
    }

    dm_test_temp_dir dir_;
    // Must stay declared after dir_: members are initialized in declaration order, and this
    // initializer calls dir_.
    std::string kcf_ = dir_.file("out.kcf");
};

TEST_F(dm_kcf_csv_import_test, column_types_are_inferred_from_every_cell) {
    const struct {
        std::vector<std::string> cells;
        int type;
    } cases[] = {
        {{"1", "-2", "", " 3 ", "+4"}, int_t},
        {{"2147483647", "-2147483647"}, int_t},
        {{"", ""}, int_t},
        {{"-2147483648"}, double_t},  // the missing integer of column files
        {{"2147483648"}, double_t},
        {{"99999999999999999999999"}, double_t},
        {{"1", "1.5"}, double_t},
        {{"1e3", ".5", "-.5", "1.", "-0.0"}, double_t},
        {{"1", "abc"}, category_t},
        {{"nan"}, category_t},
        {{"inf"}, category_t},
        {{"1e999"}, category_t},
        {{"0x10"}, category_t},
        {{"1,000"}, category_t},
        {{"-"}, category_t},
        {{"１２"}, category_t},  // full-width digits are text
    };
    for (const auto& c : cases) {
        // The second column holds only x, so it must stay category_t whatever type the first one
        // gets.
        std::string csv = "v,w\n";
        // Quoting keeps a cell such as 1,000 in one field; bare, its comma would give the row
        // three fields instead of two. Quoted numbers are still inferred as numbers.
        for (const auto& cell : c.cells) csv += "\"" + cell + "\",x\n";
        const dm_csv_import_result result = import(csv);
        ASSERT_EQ(result.columns.size(), 2u);
        EXPECT_EQ(result.columns[0].type, c.type) << csv;
        EXPECT_EQ(result.columns[1].type, category_t);
        // Rows with an empty cell count too: the first case has five cells and gives five rows.
        EXPECT_EQ(result.row_num, c.cells.size());
    }
}

TEST_F(dm_kcf_csv_import_test, cells_missing_values_and_japanese_texts_read_back) {
    const dm_csv_import_result result = import(
        "id,都市,price,note\n"
        "1,東京,1.25,\"a,b\"\n"
        ",大阪,,\n"
        "-7,東京,3,ｱｲｳ\n");
    EXPECT_EQ(result.row_num, 3u);
    // Numeric columns report 0. 東京 occurs twice but is one category, so the city column has 2; the
    // empty note is a category of its own, which makes 3.
    EXPECT_EQ(result.category_nums, (std::vector<size_t>{0, 2, 0, 3}));
    EXPECT_TRUE(result.warnings.empty());

    dm_kcf_file file(kcf_);
    ASSERT_EQ(file.get_row_num(), 3u);
    std::string name;
    file.get_column_name(1, name);
    EXPECT_EQ(name, "都市");
    int64_t i = 0;
    double d = 0;
    std::string text;
    EXPECT_TRUE(file.get_int(0, 0, i));
    EXPECT_EQ(i, 1);
    // An empty cell of a numeric column is a missing value, which the getter reports by returning
    // false. An empty cell of a text column reads back as an empty text instead.
    EXPECT_FALSE(file.get_int(1, 0, i));
    EXPECT_TRUE(file.get_int(2, 0, i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(file.get_double(0, 2, d));
    EXPECT_EQ(d, 1.25);
    EXPECT_FALSE(file.get_double(1, 2, d));
    EXPECT_TRUE(file.get_double(2, 2, d));
    EXPECT_EQ(d, 3.0);
    const char* cities[] = {"東京", "大阪", "東京"};
    const char* notes[] = {"a,b", "", "ｱｲｳ"};
    for (size_t row = 0; row < 3; ++row) {
        file.get_category_value(row, 1, text);
        EXPECT_EQ(text, cities[row]);
        file.get_category_value(row, 3, text);
        EXPECT_EQ(text, notes[row]);
    }
}

TEST_F(dm_kcf_csv_import_test, forced_types) {
    dm_csv_import_options options;
    // As a category, 007 keeps its leading zeros. As double_t, the whole numbers of n are exported
    // with a decimal point, 1 as 1.0.
    options.forced_types = {{"zip", category_t}, {"n", double_t}};
    const dm_csv_import_result result = import("zip,n\n007,1\n100,2\n", options);
    EXPECT_EQ(result.columns[0].type, category_t);
    EXPECT_EQ(result.columns[1].type, double_t);
    EXPECT_EQ(exported(), "zip,n\n007,1.0\n100,2.0\n");

    dm_csv_import_options as_int;
    as_int.forced_types = {{"n", int_t}};
    EXPECT_EQ(csv_error("n\n1\n1.5\n", as_int), "3:1: not an integer in -2147483647..2147483647");
    dm_csv_import_options as_real;
    as_real.forced_types = {{"n", double_t}};
    EXPECT_EQ(csv_error("m,n\n1,2\n3,abc\n", as_real), "3:2: not a real number");

    dm_csv_import_options unknown;
    unknown.forced_types = {{"nope", int_t}};
    // A forced type for a column that the header lacks is an error and is not passed over.
    EXPECT_THROW(import("a\n1\n", unknown), std::runtime_error);
}

// Seconds expected from Python's datetime; NAN marks a missing cell. A column that is no time
// (expected empty) keeps its texts or numbers.
TEST_F(dm_kcf_csv_import_test, time_columns_are_inferred_from_iso_texts_of_one_form) {
    const double missing = std::nan("");
    // Seconds count from 1970 in UTC, so 1969-12-31 is -86400. A text without a zone is taken as
    // UTC; an offset is subtracted, so 04:05:06.5-0130 is 05:35:06.5 UTC. One impossible date, a
    // leading blank or a second form in the column makes all of it category_t.
    const struct {
        std::vector<std::string> cells;
        int type;
        std::vector<double> seconds;
    } cases[] = {
        {{"2000-02-29", "", "1969-12-31"}, timestamp_t, {951782400, missing, -86400}},
        {{"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"},
         timestamp_t,
         {-62135596800, 253402300799}},
        {{"2001-02-03T04:05:06.5-0130"}, timestamp_t, {981178506.5}},
        {{"2001-02-03 04:05", "1969-07-20 20:17"}, timestamp_t, {981173100, -14182980}},
        {{"1900-02-29"}, category_t, {}},
        {{"2001-02-30"}, category_t, {}},
        {{"2001-02-03T24:61"}, category_t, {}},
        {{"2001-01-01", "abc"}, category_t, {}},
        {{"1", "2001-01-01"}, category_t, {}},
        {{" 2001-01-01"}, category_t, {}},
        {{"2001-01-01", "2001-01-01T00:00"}, category_t, {}},  // two forms
        {{"2001-01-01T10:00+09:00", "2001-07-01T10:00+10:00"}, category_t, {}},
        {{"9999-12-31T23:59:59.123457Z"}, category_t, {}},  // finer than the double there
        {{"2001", "2002"}, int_t, {}},                      // years alone are numbers
        {{"20010203"}, int_t, {}},
    };
    for (const auto& c : cases) {
        std::string csv = "v\n";
        for (const auto& cell : c.cells) csv += "\"" + cell + "\"\n";
        const dm_csv_import_result result = import(csv);
        const bool time = c.type == timestamp_t;
        // timestamp_t is what a case expects, not what the file stores: a time column is stored as
        // double_t, and only its entry in the sidecar marks it as time.
        EXPECT_EQ(result.columns[0].type, time ? double_t : c.type) << csv;
        EXPECT_EQ(result.sidecar.time_columns.size(), time ? 1u : 0u) << csv;
        if (!time) continue;
        dm_kcf_file file(kcf_);
        for (size_t row = 0; row < c.seconds.size(); ++row) {
            double value = 0;
            const bool present = file.get_double(row, 0, value);
            // NaN compares unequal even to itself, so a missing cell is recognized with isnan and
            // its value is never compared.
            EXPECT_EQ(present, !std::isnan(c.seconds[row])) << csv << " row " << row;
            if (present) EXPECT_EQ(value, c.seconds[row]) << csv << " row " << row;
        }
    }
}

TEST_F(dm_kcf_csv_import_test, time_texts_export_as_they_were_imported_in_every_form) {
    const std::string csv =
        "id,day,minute,second,milli,micro,nano,offset,compact,spaced\n"
        "1,2000-02-29,1899-12-31T23:59,1969-12-31T23:59:59Z,0001-01-01T00:00:00.999Z,"
        "1700-03-01T00:00:00.000001Z,1970-01-01T00:00:00.123456789,2024-06-30T23:59:59+14:00,"
        "2024-06-30T08:00:00-0330,2024-02-29 12:30:15.25\n"
        "2,,,,,,,,,\n"
        "3,9999-12-31,9999-12-31T23:59,0001-01-01T00:00:00Z,9999-12-31T23:59:59.001Z,"
        "2240-12-31T23:59:59.999999Z,1969-12-31T23:59:59.999999999,0001-01-01T14:00:00+14:00,"
        "1969-12-31T20:30:00-0330,1969-12-31 23:59:59.75\n";
    const dm_csv_import_result result = import(csv);
    ASSERT_EQ(result.sidecar.time_columns.size(), 9u);
    // The sidecar lists time columns only. The integer id is left out, so compact, column 8 of the
    // CSV counted from 0, is entry 7 here.
    EXPECT_EQ(result.sidecar.time_columns[7].name, "compact");
    EXPECT_EQ(result.sidecar.time_columns[7].form.zone, "-0330");
    EXPECT_TRUE(result.warnings.empty());
    // Without this file beside kcf_ the export has no forms to write the seconds with.
    qel::dm::kcf::write_kcf_sidecar(qel::dm::kcf::kcf_sidecar_path(kcf_), result.sidecar);
    EXPECT_EQ(exported(), csv);
}

// Many dates from 1700 to 2240 with microseconds: all of them stay a time column and come back.
TEST_F(dm_kcf_csv_import_test, microseconds_come_back_over_five_centuries) {
    std::string csv = "at\n";
    uint64_t mix = 7;
    // The years stay within 2^33 seconds of 1970, about 272 years. There neighbouring doubles are
    // at most 2^-20 s apart, just under a microsecond, so rounding to six digits finds the
    // original text again. Much wider years would break this.
    for (int year = 1700; year <= 2240; ++year) {
        for (int k = 0; k < 4; ++k) {
            // A fixed seed and unsigned arithmetic, which wraps by definition, give the same dates
            // in every run.
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            char cell[48];
            // Days stop at 28 so that each one exists in every month. A cell takes 27 characters
            // with its line break and fits the buffer.
            std::snprintf(cell, sizeof cell, "%04d-%02d-%02d %02d:%02d:%02d.%06d\n", year,
                          static_cast<int>((mix >> 60) % 12) + 1,
                          static_cast<int>((mix >> 40) % 28) + 1,
                          static_cast<int>((mix >> 30) % 24), static_cast<int>((mix >> 24) % 60),
                          static_cast<int>((mix >> 18) % 60), static_cast<int>(mix % 1000000));
            csv += cell;
        }
    }
    const dm_csv_import_result result = import(csv);
    ASSERT_EQ(result.sidecar.time_columns.size(), 1u);
    qel::dm::kcf::write_kcf_sidecar(qel::dm::kcf::kcf_sidecar_path(kcf_), result.sidecar);
    EXPECT_EQ(exported(), csv);
}

TEST_F(dm_kcf_csv_import_test, forced_time_and_category_columns) {
    dm_csv_import_options options;
    // Left to inference, mixed would become category_t for its several forms and kept would become
    // a time column; the forced types turn both around.
    options.forced_types = {{"mixed", timestamp_t}, {"kept", category_t}};
    const dm_csv_import_result result = import(
        "mixed,kept\n"
        "2001-01-01,2001-01-01\n"
        "2001-01-02T10:00:00.5+09:00,2001-01-02\n"
        "2001-01-03T10:00+09:00,\n",
        options);
    EXPECT_EQ(result.columns[0].type, double_t);
    EXPECT_EQ(result.columns[1].type, category_t);
    ASSERT_EQ(result.sidecar.time_columns.size(), 1u);
    // Several forms: the commonest with a time of day, as fine as the finest cell.
    EXPECT_EQ(qel::dm::kcf::describe_form(result.sidecar.time_columns[0].form),
              "YYYY-MM-DDThh:mm:ss.f+09:00");
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("3 forms of time texts"), std::string::npos);
    qel::dm::kcf::write_kcf_sidecar(qel::dm::kcf::kcf_sidecar_path(kcf_), result.sidecar);
    // The date without a zone means midnight UTC, which is 09:00 in the +09:00 form chosen for the
    // column. The instants are kept, but not each cell's own spelling.
    EXPECT_EQ(exported(),
              "mixed,kept\n"
              "2001-01-01T09:00:00.0+09:00,2001-01-01\n"
              "2001-01-02T10:00:00.5+09:00,2001-01-02\n"
              "2001-01-03T10:00:00.0+09:00,\n");

    dm_csv_import_options as_time;
    as_time.forced_types = {{"t", timestamp_t}};
    EXPECT_EQ(csv_error("t\n2001-01-01\n2001-02-30\n", as_time),
              "3:1: not a date or date-time (YYYY-MM-DD[Thh:mm[:ss[.f]]][Z|+hh:mm])");
    // A bare year is no time even when the type is forced. The 24 characters compared are the
    // position and the start of the message.
    EXPECT_EQ(csv_error("t\n2001\n", as_time).substr(0, 24), "2:1: not a date or date-");
    // Forced, a fraction the double cannot hold is rounded, and said so.
    const dm_csv_import_result rounded = import("t\n9999-12-31T23:59:59.123457Z\n", as_time);
    // Near the year 9999 neighbouring doubles are 2^-15 s apart, about 31 microseconds, so six
    // digits cannot be kept. Inference turns such a column into text; a forced type accepts the
    // loss with a warning.
    ASSERT_EQ(rounded.warnings.size(), 1u);
    EXPECT_NE(rounded.warnings[0].find("line 2, column 1: the fraction is finer"),
              std::string::npos);
    EXPECT_EQ(qel::dm::kcf::parse_csv_type_word("time"), timestamp_t);
}

TEST_F(dm_kcf_csv_import_test, bad_input_names_line_and_column_and_writes_no_file) {
    // Column 0 stands for an error of the header row as a whole. A row with too few fields is
    // reported at its last field, and a quoted field at the line where it starts, even if it runs
    // on to the next.
    const struct {
        std::string csv;
        const char* expected;
    } cases[] = {
        {"", "1:0: no header row"},
        {"\na\n", "1:0: empty header row"},
        {"a,b\n1,2\n3,4,5\n", "3:3: expected 2 fields, found 3"},
        {"a,b,c\n1,2\n", "2:2: expected 3 fields, found 2"},
        {"a,b\n1,\"x\ny\"\n", "2:2: line break inside a text, which a column file cannot hold"},
        {"\"a\nb\",c\n1,2\n", "1:1: line break inside a text, which a column file cannot hold"},
        {"a,b\n1,\xFF\n", "2:2: text is not UTF-8"},
        {"a,b\n1,\"x\n", "2:2: quoted field is not closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_error(c.csv), c.expected) << c.csv;
        // No case here succeeds, so a file at this path could only come from a failed import.
        EXPECT_FALSE(std::filesystem::exists(kcf_)) << c.csv;
    }
}

TEST_F(dm_kcf_csv_import_test, nul_bytes_reach_the_importer) {
    // The length of 10 is needed: built from the literal alone, the string would end before the
    // NUL byte.
    EXPECT_EQ(csv_error(std::string("a,b\n1,x\0y\n", 10)), "2:2: NUL byte in a text");
}

TEST_F(dm_kcf_csv_import_test, line_breaks_in_texts_can_be_replaced) {
    dm_csv_import_options options;
    // A CR LF pair is one line break and gives one replacement, so the three lines become x / y /
    // z.
    options.newline_replacement = " / ";
    import("a,b\n1,\"x\r\ny\nz\"\n", options);
    EXPECT_EQ(exported(), "a,b\n1,x / y / z\n");
}

TEST_F(dm_kcf_csv_import_test, blank_lines) {
    import("a,b\n1,2\n\n3,4\n\n");
    // With two columns a blank line is no row, neither in the middle nor at the end.
    EXPECT_EQ(exported(), "a,b\n1,2\n3,4\n");
    // With one column a blank line is a cell without value.
    import("a\n1\n\n3\n");
    EXPECT_EQ(exported(), "a\n1\n\n3\n");
}

TEST_F(dm_kcf_csv_import_test, texts_outside_code_page_932_are_warned_about) {
    const dm_csv_import_result result = import("a,😀\n\xF0\x9F\x98\x80,x\n");
    ASSERT_EQ(result.warnings.size(), 2u);
    EXPECT_EQ(result.warnings[0].rfind("line 1, column 2:", 0), 0u) << result.warnings[0];
    EXPECT_EQ(result.warnings[1].rfind("line 2, column 1:", 0), 0u) << result.warnings[1];
    // The import goes on after the warning, but the character is stored as a question mark and
    // cannot be recovered.
    EXPECT_EQ(exported(), "a,?\n?,x\n");
}

// Holds because the input is already spelled as the exporter writes it: -2.0 and 1e+300 for reals,
// quotes only around texts with commas, quotes or outer blanks.
TEST_F(dm_kcf_csv_import_test, import_then_export_gives_the_same_text) {
    const std::string csv =
        "id,名前,score,ratio,group\n"
        "1,\"Suzuki, Ichiro\",10,0.5,\"say \"\"hi\"\"\"\n"
        "2,田中,,1e+300,\" padded \"\n"
        ",佐藤,-3,-2.0,\n"
        "2147483647,田中,0,,x\n";
    import(csv);
    EXPECT_EQ(exported(), csv);
}

TEST_F(dm_kcf_csv_import_test, files_that_cannot_be_read_or_written) {
    EXPECT_THROW(import_csv(dir_.file("missing.csv"), kcf_), dm_exception);

    const std::string input = dir_.write("same.csv", "a\n1\n");
    // Input and output may not be the same file, and the refusal must come before the input is
    // touched, as the read below confirms.
    EXPECT_THROW(import_csv(input, input), std::runtime_error);
    std::ifstream in(input);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\n1\n");

    // A try block instead of EXPECT_THROW, because the code inside the exception is checked too.
    try {
        import_csv(input, dir_.file("no/folder/out.kcf"));
        ADD_FAILURE() << "no error";
    } catch (const dm_exception& e) {
        EXPECT_EQ(e.last_code(), "DM_SYS_FAILED_CREATING_FILE");
    }
}

TEST_F(dm_kcf_csv_import_test, progress_covers_both_passes) {
    std::string csv = "n,t\n";
    // About 6.4 MB of text, enough for several progress reports in the course of the import.
    for (int i = 0; i < 600'000; ++i)
        csv += std::to_string(i) + ",t" + std::to_string(i % 50) + "\n";
    std::vector<std::tuple<int, uint64_t, uint64_t>> reports;
    dm_csv_import_options options;
    options.progress = [&](int pass, uint64_t done, uint64_t total) {
        reports.emplace_back(pass, done, total);
    };
    const dm_csv_import_result result = import(csv, options);
    EXPECT_EQ(result.row_num, 600'000u);
    EXPECT_EQ(result.category_nums[1], 50u);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(std::get<0>(reports.front()), 1);
    // Progress is measured in bytes of the CSV, and the last report must show the second pass
    // complete.
    EXPECT_EQ(reports.back(), std::make_tuple(2, uint64_t{csv.size()}, uint64_t{csv.size()}));
}

}  // namespace
