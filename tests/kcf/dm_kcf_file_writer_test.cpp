/*
 * Fills dm_volatile_table objects, writes them with dm_kcf_file_writer and checks the result in
 * two ways. Small tables are compared byte for byte with strings put together by le32 and le64,
 * which fixes the format independently of the reader. Larger or mixed tables are read back through
 * dm_kcf_file and compared cell by cell. The last tests cover tables the writer refuses and files
 * it cannot create or fill, the latter with an output file passed in through the constructor.
 */
#include "qel/dm/kcf/dm_kcf_file_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::kcf::dm_kcf_file_writer;
using qel::dm::kcf::dm_kcf_output_file;
using qel::dm::table::category_t;
using qel::dm::table::double_t;
using qel::dm::table::int_t;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::util::dm_exception;
using qel::dm::volatile_data::dm_volatile_column;
using qel::dm::volatile_data::dm_volatile_table;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Binary mode keeps the bytes exactly as they are on disk. The empty braces stand for the
// end-of-stream iterator.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the four bytes as the machine holds them, which is the file's order on a little-endian
// host.
std::string le32(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string le64(double v) {
    return std::string(reinterpret_cast<const char*>(&v), 8);
}

// Returns the code and the last message of a dm_exception, or an empty string if nothing was
// thrown. Other exceptions pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const dm_exception& e) {
        return e.last_code() + " " + e.messages().back();
    }
    return "";
}

// Writes a table with a default writer and returns the path, so a test can pass the call straight
// to read_bytes or to the reader. An exception from the writer passes through to the test.
class dm_kcf_file_writer_test : public ::testing::Test {
  protected:
    std::string write(const dm_volatile_table& table, const std::string& name = "t.kcf") {
        const std::string path = dir_.file(name);
        dm_kcf_file_writer().write(path, table);
        return path;
    }
    dm_test_temp_dir dir_;
};

TEST_F(dm_kcf_file_writer_test, one_int_column_gives_the_38_byte_file) {
    dm_volatile_table table;
    table.add_column(int_t, "a");
    table.get_column(0)->append_int(1);
    table.get_column(0)->append_int(2);
    const std::string bytes = read_bytes(write(table));
    ASSERT_EQ(bytes.size(), 38u);
    // In order: column count, row count, type code, name, row format word and the two cells, so 4
    // + 4 + 4 + 2 + 16 + 8 = 38 bytes.
    EXPECT_EQ(bytes, le32(1) + le32(2) + le32(2) + "a\n" + "zor2005rowformat" + le32(1) + le32(2));
}

TEST_F(dm_kcf_file_writer_test, a_table_without_columns_gives_the_24_byte_file) {
    dm_volatile_table table;
    const std::string bytes = read_bytes(write(table));
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes, le32(0) + le32(0) + "zor2005rowformat");
}

TEST_F(dm_kcf_file_writer_test, cells_and_dictionaries_byte_for_byte) {
    dm_volatile_table table;
    table.add_column(category_t, "c");
    table.add_column(int_t, "i");
    table.add_column(double_t, "d");
    auto& c = *table.get_column(0);
    auto& i = *table.get_column(1);
    auto& d = *table.get_column(2);
    // Ids are handed out in order of first appearance: "x" gets 0, "y" gets 1, and the second "x"
    // reuses 0.
    c.append_category("x");
    c.append_category("y");
    c.append_category("x");
    i.append_int(4294967297);  // 2^32 + 1: the low 32 bits are kept
    // A missing int is written as INT32_MIN, and a missing double, below, as minus infinity.
    i.append_int(dm_volatile_column::kMissingInt);
    i.append_int(-5);
    d.append_double(dm_volatile_column::kMissingDouble);
    d.append_double(1.5);
    // Plus infinity is written unchanged, although the reader treats it as missing too.
    d.append_double(kInf);
    // Each of the middle lines is one 16-byte record: category id, int, double. The dictionary
    // follows the last record, with its count first and then one line per id. In all that is 42
    // header bytes, 48 of cells and 10 of dictionary.
    const std::string expected = le32(3) + le32(3) + le32(1) + le32(2) + le32(3) + "c\ni\nd\n" +
                                 "zor2005rowformat" +                     //
                                 le32(0) + le32(1) + le64(-kInf) +        //
                                 le32(1) + le32(INT32_MIN) + le64(1.5) +  //
                                 le32(0) + le32(-5) + le64(kInf) +        //
                                 "2\n0,x\n1,y\n";
    EXPECT_EQ(read_bytes(write(table)), expected);
}

TEST_F(dm_kcf_file_writer_test, only_the_rows_of_the_first_column_are_written) {
    dm_volatile_table table;
    table.add_column(int_t, "a");
    table.add_column(int_t, "b");
    table.get_column(0)->append_int(1);
    // Column b has two more rows than column a. The row count is taken from a, so 3 and 4 are
    // dropped without an error; the opposite case, a later column that is too short, is refused.
    for (int v : {2, 3, 4}) table.get_column(1)->append_int(v);
    EXPECT_EQ(read_bytes(write(table)), le32(2) + le32(1) + le32(2) + le32(2) + "a\nb\n" +
                                            "zor2005rowformat" + le32(1) + le32(2));
}

TEST_F(dm_kcf_file_writer_test, round_trip_of_every_type_with_missing_values_and_shift_jis_texts) {
    dm_volatile_table table;
    table.add_column(int_t, "整数");
    table.add_column(category_t, "都市");
    table.add_column(double_t, "real");
    table.add_column(category_t, "plain");
    // Five rows with four distinct texts, among them one with a comma, which must not be split at
    // the wrong place, and an empty one, which still needs its own dictionary entry.
    const char* cities[] = {"東京", "大阪", "a,b", "", "東京"};
    for (int row = 0; row < 5; ++row) {
        table.get_column(0)->append_int(row == 1 ? dm_volatile_column::kMissingInt
                                                 : row * 1000 - 2000);
        table.get_column(1)->append_category(cities[row]);
        table.get_column(2)->append_double(row == 3 ? dm_volatile_column::kMissingDouble
                                                    : row / 4.0);
        table.get_column(3)->append_category(row % 2 ? "odd" : "even");
    }
    // Replaces the 1.0 of row 4. NaN has to come back as a present value, unlike the missing cell
    // in row 3.
    table.get_column(2)->set_double(4, std::nan(""));
    const std::string path = write(table);

    dm_kcf_file file(path);
    ASSERT_EQ(file.get_row_num(), 5u);
    ASSERT_EQ(file.get_column_num(), 4u);
    const char* names[] = {"整数", "都市", "real", "plain"};
    const qel::dm::table::dm_column_type_t types[] = {int_t, category_t, double_t, category_t};
    for (size_t col = 0; col < 4; ++col) {
        std::string name;
        ASSERT_TRUE(file.get_column_name(col, name));
        EXPECT_EQ(name, names[col]);
        EXPECT_EQ(file.get_column_type(col), types[col]);
    }
    EXPECT_EQ(file.get_column_index("都市"), 1u);
    EXPECT_EQ(file.get_category_num(1), 4u);
    EXPECT_EQ(file.get_category_num(3), 2u);
    for (size_t row = 0; row < 5; ++row) {
        int64_t i = 0;
        double d = 0;
        std::string city;
        std::string plain;
        EXPECT_EQ(file.get_int(row, 0, i), row != 1) << row;
        if (row != 1) {
            EXPECT_EQ(i, static_cast<int64_t>(row) * 1000 - 2000);
        }
        EXPECT_EQ(file.get_double(row, 2, d), row != 3) << row;
        // Row 3 is missing, so only the result of get_double is checked for it, not the value.
        if (row < 3) {
            EXPECT_EQ(d, row / 4.0);
        } else if (row == 4) {
            EXPECT_TRUE(std::isnan(d));
        }
        ASSERT_TRUE(file.get_category_value(row, 1, city));
        EXPECT_EQ(city, cities[row]);
        ASSERT_TRUE(file.get_category_value(row, 3, plain));
        EXPECT_EQ(plain, row % 2 ? "odd" : "even");
    }
    int id = -1;
    // Row 4 repeats the text of row 0 and must share its id.
    file.get_category_id(4, 1, id);
    EXPECT_EQ(id, 0);
}

TEST_F(dm_kcf_file_writer_test, tables_larger_than_the_buffer_round_trip) {
    // A record is 4 + 8 = 12 bytes.
    constexpr int64_t kRows = 1'500'000;  // 18 MB of records
    dm_volatile_table table;
    table.add_column(int_t, "i");
    table.add_column(double_t, "d");
    auto& i = *table.get_column(0);
    auto& d = *table.get_column(1);
    for (int64_t row = 0; row < kRows; ++row) {
        i.append_int(row);
        d.append_double(row * 0.5);
    }
    dm_kcf_file file(write(table));
    ASSERT_EQ(file.get_row_num(), static_cast<size_t>(kRows));
    // The first, middle and last rows are enough to show bytes lost, doubled or shifted between
    // two flushes. Multiples of 0.5 are exact in binary, so plain equality holds.
    for (int64_t row : {int64_t{0}, kRows / 2, kRows - 1}) {
        int64_t iv = -1;
        double dv = -1;
        ASSERT_TRUE(file.get_int(static_cast<size_t>(row), 0, iv));
        ASSERT_TRUE(file.get_double(static_cast<size_t>(row), 1, dv));
        EXPECT_EQ(iv, row);
        EXPECT_EQ(dv, row * 0.5);
    }
}

TEST_F(dm_kcf_file_writer_test, refused_tables_leave_no_file) {
    // In "short column" the first column sets the row count to 2 while b has only row 0, hence
    // row_index=1. The other cases hold a line feed, which ends a name or a dictionary line in the
    // file, or a NUL byte.
    const struct {
        const char* what;
        std::function<void(dm_volatile_table&)> fill;
        std::string expected;
    } cases[] = {
        {"short column",
         [](dm_volatile_table& t) {
             t.add_column(int_t, "a");
             t.add_column(category_t, "b");
             t.get_column(0)->append_int(1);
             t.get_column(0)->append_int(2);
             t.get_column(1)->append_category("x");
         },
         "DM_RPC_COLUMN_INDEX_IS_INVALID out of range row_index=1"},
        {"line feed in a name", [](dm_volatile_table& t) { t.add_column(int_t, "a\nb"); },
         "DM_RPC_COLUMN_NAME_IS_INVALID column name with a line feed or NUL byte"},
        {"NUL in a name", [](dm_volatile_table& t) { t.add_column(int_t, std::string("a\0b", 3)); },
         "DM_RPC_COLUMN_NAME_IS_INVALID column name with a line feed or NUL byte"},
        {"line feed in a category text",
         [](dm_volatile_table& t) {
             t.add_column(category_t, "c");
             t.get_column(0)->append_category("two\nlines");
         },
         "DM_SYS_FAILED_CREATING_FILE category text with a line feed or NUL byte column_name=c"},
    };
    for (const auto& c : cases) {
        dm_volatile_table table;
        c.fill(table);
        // The path is the same for all cases, so a file left behind by one would also be noticed
        // in the next.
        const std::string path = dir_.file("refused.kcf");
        EXPECT_EQ(failure([&] { dm_kcf_file_writer().write(path, table); }), c.expected) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
}

TEST_F(dm_kcf_file_writer_test, a_file_that_cannot_be_created_or_written_fails) {
    dm_volatile_table table;
    table.add_column(int_t, "a");
    table.get_column(0)->append_int(1);

    EXPECT_EQ(
        failure([&] { dm_kcf_file_writer().write(static_cast<const char*>(nullptr), table); }),
        "DM_SYS_FAILED_CREATING_FILE filename is null");

    // The parent directory does not exist. The writer does not create it and passes on the
    // system's error text.
    const std::string missing = dir_.file("missing/t.kcf");
    EXPECT_EQ(
        failure([&] { dm_kcf_file_writer().write(missing, table); }),
        "DM_SYS_FAILED_CREATING_FILE filename=" + missing + " error=No such file or directory");

    // A full disk: the file opens but its bytes cannot be written.
    class full_disk : public dm_kcf_output_file {
      public:
        // The result is an error number, with 0 for success, not a count of bytes. Since close
        // reports success, the failure can only come from the write.
        int write(const char*, size_t) override { return ENOSPC; }
        int close() override { return 0; }
    };
    // The writer gets its output file from this function, which hands over ownership and reports
    // an open error through its second argument. Zero means the open succeeded, so the test gets
    // as far as writing.
    dm_kcf_file_writer writer([](const std::string&, int& error) {
        error = 0;
        return std::unique_ptr<dm_kcf_output_file>(new full_disk);
    });
    EXPECT_EQ(failure([&] { writer.write("t.kcf", table); }),
              "DM_SYS_FAILED_CREATING_FILE filename=t.kcf error=No space left on device");
}

}  // namespace
