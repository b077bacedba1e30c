// dm_kcf import of Parquet, Arrow IPC and newline-delimited JSON files, through the tool as people
// run it: DuckDB and apache-arrow write the inputs (dm_kcf_columnar_fixtures.mjs) and the column
// file's types and cells are read back. Needs Node.js, DuckDB's library and the Arrow reader's
// packages (bash scripts/setup-kcf-reader.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"
#include "qel/dm/table/dm_column_type.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_test_temp_dir;

// DM_BINARY_DIR and DM_SOURCE_DIR must be defined by the build as string literals. Both paths are
// later pasted unquoted into shell command lines, so they have to be plain words without blanks or
// quotes.
const std::string kTool = std::string(DM_BINARY_DIR) + "/tools/dm_kcf/dm_kcf";
const std::string kFixtures =
    std::string(DM_SOURCE_DIR) + "/tests/tools/dm_kcf_columnar_fixtures.mjs";

// What one run of the tool left behind. exit_code is -1 when the command did not end by a normal
// exit, which can match neither the 0 nor the 1 that the tests expect.
struct run_result {
    int exit_code;
    std::string out;
    std::string err;
};

// text as one word of a shell command line.
std::string shell_quoted(const std::string& text) {
    // Inside single quotes the shell takes every character literally, but a single quote itself
    // cannot appear there. Each one therefore closes the quoted part, adds an escaped quote and
    // opens a new part: quo'te becomes 'quo'\''te'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads in binary mode, so line ends arrive unchanged. A file that cannot be opened gives an empty
// string rather than an error, so a caller sees it only as text that lacks what it looked for.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cell as expected: missing, an integer, a real or a text.
using cell = std::variant<std::monostate, int64_t, double, std::string>;
// Holds std::monostate, the first alternative of the variant. It is for int and double columns
// only: a null in a text column reads back as an empty text and has to be written as
// std::string("").
const cell missing{};

// One column as it must read back. The cells are in row order and their number is also the row
// count the file must have. Each cell must hold exactly the alternative that goes with the type:
// int64_t for int_t, double for double_t and std::string for category_t, because std::get throws
// on another one.
struct expected_column {
    const char* name;
    int type;
    std::vector<cell> cells;
};

// Runs the real tool through the shell and reads its output back with dm_kcf_file. The input files
// are written once for the whole suite into inputs_ and are only read by the tests, while dir_ is
// new for each test and takes its outputs. A test usually goes through expect_import(), which
// calls run(); tests about failures call run() themselves.
class dm_kcf_columnar_import_test : public ::testing::Test {
  protected:
    // Writes all input files once, as starting Node.js for each test would be slow. The result is
    // only stored here; SetUp() checks it, so that each test reports the failure along with the
    // script's error text.
    static void SetUpTestSuite() {
        inputs_ = new dm_test_temp_dir();
        const std::string command = "node " + kFixtures + " " + inputs_->path().string() + " 2>" +
                                    inputs_->file("fixtures.err");
        fixture_status_ = std::system(command.c_str());
    }
    // The pointer is owned by the suite and is reset, so that a repeated run of the suite in one
    // process starts again from SetUpTestSuite().
    static void TearDownTestSuite() {
        delete inputs_;
        inputs_ = nullptr;
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without the
    // tool or with incomplete input files.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kTool)) << "dm_kcf is not built: " << kTool;
        // This is the raw status of std::system, and 0 means a normal exit with code 0. The static
        // starts at -1, so the check also fails if the script was never started.
        ASSERT_EQ(fixture_status_, 0) << "DuckDB could not write the test files (bash "
                                         "scripts/setup-kcf-reader.sh installs it): "
                                      << read_text(inputs_->file("fixtures.err"));
    }
    // Gives the path without shell quoting. Names with quotes in them need shell_quoted() before
    // they go into a command line.
    static std::string input(const std::string& name) { return inputs_->file(name); }
    // args are pasted into a shell command line (shell_quoted for paths that are not plain);
    // environment goes before the tool's name.
    run_result run(const std::string& args, const std::string& environment = "") {
        // Both files are overwritten by the next run in the same test, so a test that reads
        // stderr.txt directly sees the last run only.
        const std::string out = dir_.file("stdout.txt");
        const std::string err = dir_.file("stderr.txt");
        // An assignment such as NAME=value in front of the command sets the variable for that one
        // command and leaves the test process's own environment alone.
        const int status = std::system(
            (environment + " " + kTool + " " + args + " >" + out + " 2>" + err).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
    }
    // Imports input with the further arguments and checks each expected column's type and cells.
    void expect_import(const std::string& input_path, const std::string& args,
                       const std::vector<expected_column>& columns) {
        // The same output name serves every call within a test, so a later import writes over the
        // file of an earlier one.
        const std::string kcf = dir_.file("out.kcf");
        // The path is inserted as it stands, so the caller quotes it if needed. Options go before
        // the input and the output.
        const run_result imported = run("import " + args + " " + input_path + " " + kcf);
        // An ASSERT in this helper returns from the helper alone. A test that loops over cases
        // goes on with its next case, which is why the loops set a SCOPED_TRACE first.
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        qel::dm::kcf::dm_kcf_file file(kcf);
        for (const expected_column& column : columns) {
            SCOPED_TRACE(column.name);
            // The column is found by name, so the order of columns in the file does not matter and
            // columns that are not listed are ignored. An index at or past the column count counts
            // as not found.
            const size_t col = file.get_column_index(column.name);
            ASSERT_LT(col, file.get_column_num());
            // The type has to be settled before any cell is read, because the expected type picks
            // the getter below.
            ASSERT_EQ(file.get_column_type(col), column.type);
            // Equal counts keep the row loop within both the file and the expected cells. For a
            // file without rows the loop does not run, and the name, the type and the count of 0
            // are all that is checked.
            ASSERT_EQ(file.get_row_num(), column.cells.size());
            for (size_t row = 0; row < column.cells.size(); ++row) {
                SCOPED_TRACE("row " + std::to_string(row));
                const cell& want = column.cells[row];
                if (column.type == int_t) {
                    int64_t value = 0;
                    // The getter's result tells whether the cell is present, so a stored 0 and a
                    // missing cell stay apart.
                    const bool present = file.get_int(row, col, value);
                    if (std::holds_alternative<std::monostate>(want)) {
                        EXPECT_FALSE(present);
                    } else {
                        ASSERT_TRUE(present);
                        EXPECT_EQ(value, std::get<int64_t>(want));
                    }
                } else if (column.type == double_t) {
                    double value = 0;
                    const bool present = file.get_double(row, col, value);
                    if (std::holds_alternative<std::monostate>(want)) {
                        EXPECT_FALSE(present) << value;
                    } else {
                        ASSERT_TRUE(present);
                        // Allows four units in the last place. For times near 1577934245
                        // neighbouring doubles are 2^-22 seconds apart, so the tolerance there is
                        // just under a microsecond.
                        EXPECT_DOUBLE_EQ(value, std::get<double>(want));
                    }
                } else {
                    std::string value;
                    // Text cells have no presence flag here: a null in the input is expected as an
                    // empty text.
                    file.get_category_value(row, col, value);
                    EXPECT_EQ(value, std::get<std::string>(want));
                }
            }
        }
    }

    static dm_test_temp_dir* inputs_;
    static int fixture_status_;
    dm_test_temp_dir dir_;
};

dm_test_temp_dir* dm_kcf_columnar_import_test::inputs_ = nullptr;
int dm_kcf_columnar_import_test::fixture_status_ = -1;

// The columns of types.parquet and types.ndjson (dm_kcf_columnar_fixtures.mjs), as the file's
// types map them; times are seconds since 1970-01-01 UTC.
const std::vector<expected_column> kTypes = {
    {"i32", int_t, {int64_t{7}, missing, int64_t{-2147483647}}},
    {"i64_small", int_t, {int64_t{5}, missing, int64_t{-9}}},
    {"i64_big", double_t, {5e9, missing, -1.0}},
    {"i64_edge", double_t, {2147483647.0, missing, -2147483648.0}},
    {"i8", int_t, {int64_t{3}, missing, int64_t{-128}}},
    {"dbl", double_t, {2.25, missing, -0.5}},
    {"flt", double_t, {1.5, missing, -2.0}},
    {"dec", double_t, {12.34, missing, -0.01}},
    {"bool", int_t, {int64_t{1}, missing, int64_t{0}}},
    {"txt", category_t, {std::string("alpha"), std::string(""), std::string("beta")}},
    {"dt", double_t, {1577923200.0, missing, -86400.0}},
    {"ts", double_t, {1577934245.5, missing, 0.0}},
    {"tstz", double_t, {1577927045.0, missing, 1.0}},
};

// The expected type of a 64-bit column depends on its values. i64_small holds 5 and -9 and becomes
// int, while i64_big holds 5e9 and becomes real. i64_edge becomes real because of -2147483648,
// which is one below the smallest integer a column file takes, -2147483647. The dt value
// 1577923200 is 18263 days of 86400 seconds, that is 2020-01-02.
TEST_F(dm_kcf_columnar_import_test, every_type_of_a_parquet_file_maps_to_its_column_type) {
    expect_import(input("types.parquet"), "", kTypes);
}

// JSON has no date type of its own, yet the same table must hold: dt, ts and tstz are texts in
// such a file and still have to come out as seconds.
TEST_F(dm_kcf_columnar_import_test, every_type_of_a_json_lines_file_maps_to_its_column_type) {
    expect_import(input("types.ndjson"), "", kTypes);
}

TEST_F(dm_kcf_columnar_import_test, every_type_of_an_arrow_file_maps_to_its_column_type) {
    // A copy, since kTypes is shared and constant. The added column txt_dict is expected of the
    // Arrow files alone and must read back just like txt.
    std::vector<expected_column> columns = kTypes;
    columns.push_back(
        {"txt_dict", category_t, {std::string("alpha"), std::string(""), std::string("beta")}});
    for (const char* file : {"types.arrow", "types.ipc"}) {
        SCOPED_TRACE(file);
        expect_import(input(file), "", columns);
    }
}

TEST_F(dm_kcf_columnar_import_test, arrow_times_of_every_unit_and_other_arrow_types_map) {
    // 2020-01-02T03:04:05.123456789Z in each unit (cut to it), a null, and 1970-01-01.
    const double t = 1577934245.0;
    // Integers follow their range: u16 up to 65535 fits an int column, while 4e9 in u32 does not
    // and makes it real. The largest u64 value is not exact as a double, and the literal rounds to
    // 2^64 just as the stored cell must. Every cell of inf is expected to be missing, though the
    // column stays real.
    expect_import(input("units.arrow"), "",
                  {{"ts_s", double_t, {t, missing, 0.0}},
                   {"ts_ms", double_t, {t + 0.123, missing, 0.0}},
                   {"ts_us_zone", double_t, {t + 0.123456, missing, 0.0}},
                   {"ts_ns", double_t, {t + 0.123456789, missing, 0.0}},
                   {"ts_ns_zone", double_t, {t + 0.123456789, missing, 0.0}},
                   {"date_ms", double_t, {1577923200.0, missing, -86400.0}},
                   {"u32", double_t, {4e9, missing, 1.0}},
                   {"u16", int_t, {int64_t{65535}, missing, int64_t{0}}},
                   {"u64", double_t, {3.0, missing, 18446744073709551615.0}},
                   {"f16", double_t, {1.5, missing, -0.25}},
                   {"inf", double_t, {missing, missing, missing}},
                   {"large", category_t, {std::string("b"), std::string(""), std::string("a")}}});
}

// The Arrow path gives the same column file as the Parquet path for the same data, with any
// forced types.
TEST_F(dm_kcf_columnar_import_test, arrow_and_parquet_files_of_the_same_data_give_the_same_cells) {
    // Each entry is one set of options given to both imports. The first has none, so the types
    // come from the files; the others force real, category or int on columns of several source
    // types.
    const std::vector<std::string> cases = {
        "",
        "--type i32=real --type ts=real --type dt=real --type tstz=real --type bool=real",
        "--type i64_small=category --type bool=category --type txt=category --type i8=category",
        "--type dbl=category --type flt=category --type dec=category --type i64_big=category "
        "--type i64_edge=category",
        "--type dt=category --type ts=category --type tstz=category",
        "--type i64_small=int --type bool=int --type flt=real",
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        const std::string from_parquet = dir_.file("parquet.kcf");
        const std::string from_arrow = dir_.file("arrow.kcf");
        // Both imports must succeed before anything is compared; otherwise the readers below would
        // open a file that was not written.
        const run_result a =
            run("import " + args + " " + input("types.parquet") + " " + from_parquet);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        const run_result b = run("import " + args + " " + input("types.arrow") + " " + from_arrow);
        ASSERT_EQ(b.exit_code, 0) << b.err;
        qel::dm::kcf::dm_kcf_file want(from_parquet);
        qel::dm::kcf::dm_kcf_file got(from_arrow);
        ASSERT_EQ(got.get_row_num(), want.get_row_num());
        // Goes through the columns of the Parquet result and looks each up by name in the other.
        // Column counts are not compared, so a column that only the Arrow file has, such as
        // txt_dict, does no harm.
        for (size_t col = 0; col < want.get_column_num(); ++col) {
            std::string name;
            ASSERT_TRUE(want.get_column_name(col, name));
            SCOPED_TRACE(name);
            const size_t other = got.get_column_index(name);
            ASSERT_LT(other, got.get_column_num());
            ASSERT_EQ(got.get_column_type(other), want.get_column_type(col));
            for (size_t row = 0; row < want.get_row_num(); ++row) {
                SCOPED_TRACE("row " + std::to_string(row));
                if (want.get_column_type(col) == int_t) {
                    int64_t x = 0, y = 0;
                    // Compares whether the cell is present in both files, and fetches the two
                    // values on the way.
                    ASSERT_EQ(got.get_int(row, other, y), want.get_int(row, col, x));
                    EXPECT_EQ(y, x);
                } else if (want.get_column_type(col) == double_t) {
                    double x = 0, y = 0;
                    ASSERT_EQ(got.get_double(row, other, y), want.get_double(row, col, x));
                    // Exact equality, without the tolerance of expect_import(): both ways of
                    // reading must arrive at the same double.
                    EXPECT_EQ(y, x);
                } else {
                    std::string x, y;
                    want.get_category_value(row, col, x);
                    got.get_category_value(row, other, y);
                    EXPECT_EQ(y, x);
                }
            }
        }
        // The cells alone do not show whether a real column holds times, so the descriptions
        // stored beside the two files are compared as well.
        const auto want_times = qel::dm::kcf::read_kcf_sidecar(from_parquet);
        const auto got_times = qel::dm::kcf::read_kcf_sidecar(from_arrow);
        ASSERT_EQ(got_times.has_value(), want_times.has_value());
        // By now both descriptions exist or both are absent. If absent there is nothing more to
        // compare, and the loop goes on with the next set of options.
        if (!want_times) continue;
        // With equal counts, finding each wanted name in the other list also rules out extra time
        // columns there.
        ASSERT_EQ(got_times->time_columns.size(), want_times->time_columns.size());
        for (const auto& time : want_times->time_columns) {
            const auto* other = got_times->time_column(std::string_view(time.name));
            ASSERT_NE(other, nullptr) << time.name;
            EXPECT_EQ(other->form, time.form) << time.name;
        }
    }
}

// Without rows there are no values to judge by, so the column types can come only from the file's
// own schema.
TEST_F(dm_kcf_columnar_import_test, a_file_without_rows_keeps_its_columns) {
    expect_import(input("empty.parquet"), "",
                  {{"n", int_t, {}}, {"s", category_t, {}}, {"we\"ird name", category_t, {}}});
    expect_import(input("empty.arrow"), "", {{"n", int_t, {}}, {"s", category_t, {}}});
}

// Both kinds of quote in the file's name and in column names reach DuckDB's SQL quoted.
TEST_F(dm_kcf_columnar_import_test, quotes_in_the_path_and_column_names_are_read_as_written) {
    // The args are shell text and must already be quoted there, whereas file is a bare name that
    // the loop below quotes.
    struct quoted_case {
        const char* file;
        const char* args;
        std::vector<expected_column> columns;
    };
    const expected_column texts = {
        "say \"hi\"", category_t, {std::string("x"), std::string("y's")}};
    // The two forced types need different shell quoting: it's=real stands in double quotes because
    // of its apostrophe, and say "hi"=category in single quotes because of its double quotes.
    const std::vector<quoted_case> cases = {
        {"quo'te \"d\".parquet", "", {{"it's", int_t, {int64_t{1}, int64_t{-2}}}, texts}},
        {"quo'te \"d\".ndjson", "", {{"it's", int_t, {int64_t{1}, int64_t{-2}}}, texts}},
        {"quo'te \"d\".parquet",
         "--type \"it's=real\" --type 'say \"hi\"=category'",
         {{"it's", double_t, {1.0, -2.0}}, texts}},
    };
    for (const quoted_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args);
        expect_import(shell_quoted(input(c.file)), c.args, c.columns);
    }
}

// A forced type can change the column type, as for i32, or just the meaning: ts=real gives the
// same seconds as the default, and the difference shows only in the time description, which the
// next test checks.
TEST_F(dm_kcf_columnar_import_test, forced_types_override_the_files_types) {
    struct forced_case {
        const char* file;
        const char* args;
        expected_column column;
    };
    // A boolean forced to category gives the texts true and false, not 1 and 0. For two_forms as
    // time, 2020-01-02 gives 1577923200, and 2020-01-02T03:04 adds 3 * 3600 + 4 * 60 = 11040
    // seconds, which makes 1577934240.
    const std::vector<forced_case> cases = {
        {"types.parquet", "--type i32=real", {"i32", double_t, {7.0, missing, -2147483647.0}}},
        {"types.parquet",
         "--type i64_small=category",
         {"i64_small", category_t, {std::string("5"), std::string(""), std::string("-9")}}},
        {"types.parquet", "--type ts=real", {"ts", double_t, {1577934245.5, missing, 0.0}}},
        {"types.parquet",
         "--type bool=category",
         {"bool", category_t, {std::string("true"), std::string(""), std::string("false")}}},
        // Texts of two forms are a time column only when forced.
        {"types.ndjson",
         "",
         {"two_forms",
          category_t,
          {std::string("2020-01-02"), std::string(""), std::string("2020-01-02T03:04")}}},
        {"types.ndjson",
         "--type two_forms=time",
         {"two_forms", double_t, {1577923200.0, missing, 1577934240.0}}},
    };
    for (const forced_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args);
        expect_import(input(c.file), c.args, {c.column});
    }
}

TEST_F(dm_kcf_columnar_import_test, time_columns_are_described_beside_the_column_file) {
    // One column of one import and the form its times must be described with. Several cases may
    // use the same file, and each imports it afresh.
    struct time_case {
        const char* file;
        const char* args;
        const char* column;
        std::optional<qel::dm::kcf::dm_iso_time_form> form;  // nullopt: not a time column
    };
    using qel::dm::kcf::dm_time_of_day;
    // The members are, in order, the finest part of the time of day, the number of fraction
    // digits, the character between date and time, and the zone suffix. So millis has 3 digits,
    // micros_utc 6 and a Z, and nanos 9.
    const qel::dm::kcf::dm_iso_time_form date{dm_time_of_day::none, 0, 'T', ""};
    const qel::dm::kcf::dm_iso_time_form millis{dm_time_of_day::seconds, 3, 'T', ""};
    const qel::dm::kcf::dm_iso_time_form seconds{dm_time_of_day::seconds, 0, 'T', ""};
    const qel::dm::kcf::dm_iso_time_form seconds_utc{dm_time_of_day::seconds, 0, 'T', "Z"};
    const qel::dm::kcf::dm_iso_time_form minutes{dm_time_of_day::minutes, 0, 'T', ""};
    const qel::dm::kcf::dm_iso_time_form micros_utc{dm_time_of_day::seconds, 6, 'T', "Z"};
    const qel::dm::kcf::dm_iso_time_form nanos{dm_time_of_day::seconds, 9, 'T', ""};
    // The form belongs to the column and not to a single value: ts holds a half second but is
    // described with three digits. The tstz column carries a Z from Parquet and Arrow but none
    // from JSON lines. When two_forms is forced to time, it takes the finer of its two forms,
    // minutes.
    const std::vector<time_case> cases = {
        {"types.parquet", "", "dt", date},
        {"types.parquet", "", "ts", millis},
        {"types.parquet", "", "tstz", seconds_utc},
        {"types.parquet", "", "i32", std::nullopt},
        {"types.parquet", "--type ts=real", "ts", std::nullopt},
        {"types.ndjson", "", "dt", date},
        {"types.ndjson", "", "ts", millis},
        {"types.ndjson", "", "tstz", seconds},
        {"types.ndjson", "", "two_forms", std::nullopt},
        {"types.ndjson", "--type two_forms=time", "two_forms", minutes},
        {"types.arrow", "", "dt", date},
        {"types.arrow", "", "ts", millis},
        {"types.arrow", "", "tstz", seconds_utc},
        {"types.arrow", "--type ts=real", "ts", std::nullopt},
        {"units.arrow", "", "ts_s", seconds},
        {"units.arrow", "", "ts_ms", millis},
        {"units.arrow", "", "ts_us_zone", micros_utc},
        {"units.arrow", "", "ts_ns", nanos},
        {"units.arrow", "", "date_ms", date},
    };
    for (const time_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args + " " + c.column);
        const std::string kcf = dir_.file("out.kcf");
        const run_result imported =
            run("import " + std::string(c.args) + " " + input(c.file) + " " + kcf);
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        const auto sidecar = qel::dm::kcf::read_kcf_sidecar(kcf);
        // Required even in the cases that expect no time column, because other columns of the same
        // file, such as dt, are still times.
        ASSERT_TRUE(sidecar.has_value());
        qel::dm::kcf::dm_kcf_file file(kcf);
        // The description must also agree with the column file it lies beside; a disagreement is
        // reported by an exception.
        EXPECT_NO_THROW(qel::dm::kcf::check_kcf_sidecar(*sidecar, file));
        // A null result means that the column is not described as a time, which is what a case
        // without a form expects.
        const auto* time = sidecar->time_column(std::string_view(c.column));
        if (!c.form) {
            EXPECT_EQ(time, nullptr);
            continue;
        }
        ASSERT_NE(time, nullptr);
        EXPECT_EQ(time->form, *c.form);
    }
}

TEST_F(dm_kcf_columnar_import_test, texts_keep_their_characters_and_line_breaks_need_newline) {
    // Without --newline a line break inside a text refuses the whole import, and no output file
    // may be left behind.
    const run_result refused = run("import " + input("texts.parquet") + " " + dir_.file("t.kcf"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("column \"s\": line break inside a text"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("t.kcf")));

    // Rows: "a\nb", "a b", "ü€" (not in code page 932), "日本". The dictionary is in byte order.
    expect_import(
        input("texts.parquet"), "--newline ' '",
        {{"s",
          category_t,
          {std::string("a b"), std::string("a b"), std::string("??"), std::string("日本")}}});
    // The import succeeded, so this is a warning and not an error. It is still in stderr.txt
    // because expect_import() made the last run.
    EXPECT_NE(read_text(dir_.file("stderr.txt")).find("code page 932 cannot hold"),
              std::string::npos);
}

TEST_F(dm_kcf_columnar_import_test, bad_inputs_fail_with_a_clear_message_and_keep_the_output) {
    // A separate directory for the broken inputs, apart from the outputs in dir_.
    dm_test_temp_dir scratch;
    const std::string garbage = scratch.write("bad.parquet", "not a parquet file at all");
    // The first line is valid and the second breaks off after the colon, so the error comes only
    // after a good row.
    const std::string bad_json = scratch.write("bad.ndjson", "{\"a\": 1}\n{\"a\": \n");
    // Just the six characters an Arrow file starts with and nothing after them, so the start looks
    // right but the rest of the format is absent.
    const std::string arrow = scratch.write("table.arrow", "ARROW1");
    // A FIFO named like a Parquet file: refused at once, never waited on.
    const std::string fifo = (scratch.path() / "fifo.parquet").string();
    // Opening a FIFO for reading normally blocks until a writer opens it. There is no writer here,
    // so a tool that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The args hold the options followed by the input path, and the output path is added in the
    // loop. The message has to appear somewhere in the error output, not make up all of it.
    struct bad_case {
        std::string args;
        std::string message;
    };
    // Many errors are listed for both a Parquet and an Arrow input, since the two are read in
    // different ways but must give the same wording. For flt the offending value is 1.5, and for
    // i64_big it is 5e9.
    const std::vector<bad_case> cases = {
        {input("missing.parquet"), "DM_SYS_FAILED_READING_FILE"},
        {fifo, "DM_SYS_FAILED_READING_FILE"},
        {garbage, "No magic bytes found at end of file '" + garbage + "'"},
        {bad_json, "Invalid Input Error"},
        {input("nested.parquet"),
         "column \"list\" has type INTEGER[], which a column file cannot hold"},
        {"--type nope=int " + input("types.parquet"), "no column named \"nope\" in the file"},
        // 1.5 is no whole number.
        {"--type flt=int " + input("types.parquet"),
         "column \"flt\": a value is not a whole number"},
        {"--type i32=time " + input("types.parquet"),
         "column \"i32\" holds numbers, which --type i32=time cannot store"},
        {"--type txt=time " + input("types.ndjson"),
         "column \"txt\": \"alpha\" is not an ISO date or date-time"},
        {arrow, "not an Arrow IPC file: " + arrow},
        {input("nested_list.arrow"),
         "column \"list\" has type List<Float64>, which a column file cannot hold"},
        {input("nested_pair.arrow"), "column \"pair\" has type Struct<"},
        {input("nested_dict.arrow"), "column \"dict\" has type Map<"},
        {"--type nope=int " + input("types.arrow"), "no column named \"nope\" in the file"},
        {"--type flt=int " + input("types.arrow"), "column \"flt\": a value is not a whole number"},
        {"--type i64_big=int " + input("types.arrow"),
         "column \"i64_big\": a value lies outside -2147483647..2147483647"},
        {"--type i64_big=int " + input("types.parquet"),
         "column \"i64_big\": a value lies outside -2147483647..2147483647"},
        {"--type i32=time " + input("types.arrow"),
         "column \"i32\" holds numbers, which --type i32=time cannot store"},
        {"--type ts=int " + input("types.arrow"),
         "column \"ts\" holds times, which --type ts=int cannot store"},
        {"--type txt=time " + input("types.arrow"),
         "column \"txt\": \"alpha\" is not an ISO date or date-time"},
    };
    const std::string kcf = dir_.file("kept.kcf");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool starts.
    std::ofstream(kcf) << "old";
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.args);
        const run_result result = run("import " + c.args + " " + kcf);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Checked after every case, so one existing file serves them all and the case that touched
        // it is the one reported.
        EXPECT_EQ(read_text(kcf), "old");
    }
}

// A reader that is missing or is not DuckDB 1.x's library is named, and no output is left.
TEST_F(dm_kcf_columnar_import_test, a_missing_or_wrong_reader_is_named_and_leaves_no_output) {
    dm_test_temp_dir scratch;
    // A regular file of 4096 letters that has a library's name but cannot be loaded as one.
    const std::string not_a_library = scratch.write("libduckdb.so", std::string(4096, 'x'));
    // A FIFO is refused at once, never waited on.
    const std::string fifo = (scratch.path() / "fifo.so").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The environment is a NAME=value prefix for run(), which points the tool at another reader.
    // The input's type must fit the variable: Arrow files for DM_KCF_READER, Parquet or JSON lines
    // for DM_KCF_DUCKDB.
    struct reader_case {
        std::string environment;
        std::string input;
        std::string message;
    };
    // The two DM_FAKE_DUCKDB macros are paths set by the build. One library reports version
    // v0.10.3, and the other lacks a function the tool needs, so each is loaded and then turned
    // down by name.
    const std::vector<reader_case> cases = {
        {"DM_KCF_READER=/nonexistent/dm_kcf_read.mjs", input("types.arrow"),
         "the Arrow IPC reader is missing (/nonexistent/"},
        {"DM_KCF_DUCKDB=/nonexistent/libduckdb.so", input("types.parquet"),
         "DuckDB's library, which reads Parquet and JSON files, is missing "
         "(/nonexistent/libduckdb.so; bash scripts/setup-kcf-reader.sh installs it)"},
        {"DM_KCF_DUCKDB=" + not_a_library, input("types.ndjson"),
         "cannot use DuckDB's library: " + not_a_library + ": "},
        {"DM_KCF_DUCKDB=" + fifo, input("types.parquet"),
         "cannot use DuckDB's library: " + fifo + ": not a regular file"},
        {std::string("DM_KCF_DUCKDB=") + DM_FAKE_DUCKDB_OLD, input("types.parquet"),
         std::string(DM_FAKE_DUCKDB_OLD) + " is DuckDB v0.10.3; dm_kcf reads through DuckDB 1.x"},
        {std::string("DM_KCF_DUCKDB=") + DM_FAKE_DUCKDB_BARE, input("types.parquet"),
         std::string(DM_FAKE_DUCKDB_BARE) + " lacks DuckDB's function duckdb_create_config"},
    };
    // The output gets a directory of its own, so that checking for emptiness finds any leftover
    // and not only o.kcf: a temporary file or a time description would count too.
    const std::string out_dir = scratch.file("out");
    std::filesystem::create_directory(out_dir);
    for (const reader_case& c : cases) {
        SCOPED_TRACE(c.environment);
        // The inputs are good files here, so the failure can come only from the reader that the
        // environment names.
        const run_result result =
            run("import " + c.input + " " + out_dir + "/o.kcf", c.environment);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_TRUE(std::filesystem::is_empty(out_dir));
    }
}

}  // namespace
