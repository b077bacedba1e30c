// Column files come from outside: every malformed file ends in a dm_exception, never in a read
// outside the file. Header faults are found when the file is opened, dictionary faults on the
// first use of the category column, bad category cells when they are read.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "support/dm_kcf_test_bytes.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::test::dm_kcf_test_bytes;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::test::failure_of;

// A file with one category column "c" of `rows` ids followed by the dictionary text.
std::string category_file(std::vector<int32_t> ids, const std::string& dictionary) {
    // One column gives a header of 30 bytes: two counts (8), one type code (4), "c\n" (2) and the
    // row format word (16). Each id adds 4, so with ids {0, 5} the dictionary text starts at byte
    // 38. The row count comes from ids, so the header and cells always agree and a fault can only
    // lie in an id's value or in the dictionary.
    dm_kcf_test_bytes b;
    b.i32(1).i32(static_cast<int32_t>(ids.size())).i32(1).text("c\n").row_format_word();
    for (int32_t id : ids) b.i32(id);
    return b.text(dictionary).str();
}

// Stops after the two counts, 8 bytes in all. Type codes and names are left out, so a caller adds
// whatever its case needs behind them.
std::string int_file_header(int32_t nc, int32_t nr) {
    return dm_kcf_test_bytes().i32(nc).i32(nr).str();
}

// The code that starts the message of a file whose content is refused. A file that cannot be
// opened at all reports a different code, as the test of empty and missing files shows.
const std::string invalid = "DM_RPC_FILEPATH_IS_INVALID";

// One malformed file and the call that has to refuse it. For every stage but "open" the
// constructor must succeed first, which pins down when the fault is found as well as that it is
// found.
struct bad_file {
    const char* what;
    std::string bytes;
    // Failing call: "open", "category" (get_category_value of row 0), "category_id", "bulk".
    const char* stage;
};

TEST(dm_kcf_bad_input, every_malformed_file_fails_cleanly) {
    // The sizes sit close to the limits. "rows beyond end" needs 3 * 4 = 12 bytes of cells and
    // holds 8; "last row cut" needs 2 * 8 = 16 and holds 15. "huge row count" asks for 2147483647
    // rows of 16 bytes, about 34 GB, a product that does not fit in 32 bits. "five bytes" passes
    // its length because the literal contains NUL bytes, which would otherwise end the string
    // early.
    const std::vector<bad_file> cases = {
        {"five bytes", std::string("\x01\x00\x00\x00\x02", 5), "open"},
        {"header only", int_file_header(1, 1), "open"},
        {"negative columns", int_file_header(-1, 0) + "zor2005rowformat", "open"},
        {"negative rows", dm_kcf_test_bytes().i32(0).i32(-3).row_format_word().str(), "open"},
        {"columns beyond end", int_file_header(1000000000, 0) + "zor2005rowformat", "open"},
        {"type code 0",
         dm_kcf_test_bytes().i32(1).i32(0).i32(0).text("a\n").row_format_word().str(), "open"},
        {"type code 4",
         dm_kcf_test_bytes().i32(1).i32(0).i32(4).text("a\n").row_format_word().str(), "open"},
        {"type code -1",
         dm_kcf_test_bytes().i32(1).i32(0).i32(-1).text("a\n").row_format_word().str(), "open"},
        {"name without terminator",
         dm_kcf_test_bytes().i32(1).i32(0).i32(2).text("abcdefghijklmnopqrstuvwxyz").str(), "open"},
        {"no row format word", dm_kcf_test_bytes().i32(1).i32(0).i32(2).text("a\nzor2005").str(),
         "open"},
        {"rows beyond end",
         dm_kcf_test_bytes().i32(1).i32(3).i32(2).text("a\n").row_format_word().i32(1).i32(2).str(),
         "open"},
        {"last row cut",
         dm_kcf_test_bytes()
             .i32(1)
             .i32(2)
             .i32(3)
             .text("a\n")
             .row_format_word()
             .f64(1)
             .text("1234567")
             .str(),
         "open"},
        {"huge row count",
         dm_kcf_test_bytes()
             .i32(2)
             .i32(2147483647)
             .i32(3)
             .i32(3)
             .text("a\nb\n")
             .row_format_word()
             .str(),
         "open"},
        {"no dictionary", category_file({0}, ""), "category"},
        {"count without terminator", category_file({0}, "1"), "category"},
        {"negative count", category_file({0}, "-1\n"), "category"},
        {"count beyond end", category_file({0}, "99999999999\n0,a\n"), "category"},
        {"id not a number", category_file({0}, "1\nx,a\n"), "category"},
        {"id beyond count", category_file({0}, "1\n1,a\n"), "category"},
        {"negative id", category_file({0}, "2\n-1,a\n0,b\n"), "category"},
        {"id out of long range", category_file({0}, "1\n99999999999999999999999,a\n"), "category"},
        {"line without comma at end", category_file({0}, "1\n0"), "category"},
        {"text without terminator", category_file({0}, "1\n0,abc"), "category"},
        {"cell id negative", category_file({-1}, "1\n0,a\n"), "category"},
        {"cell id too large", category_file({1}, "1\n0,a\n"), "category"},
        {"cell id too large (id read)", category_file({0, 5}, "1\n0,a\n"), "category_id"},
        {"cell id too large (bulk)", category_file({0, 5}, "1\n0,a\n"), "bulk"},
        {"cell id too large (bulk, long run)",
         category_file({0, 0, 0, 0, 0, 7, 0, 0, 0}, "1\n0,a\n"), "bulk"},
        {"cell id negative (bulk, long run)", category_file({0, 0, -3, 0, 0, 0, 0, 0}, "1\n0,a\n"),
         "bulk"},
        {"cell id with empty dictionary", category_file({0}, "0\n"), "category"},
    };
    for (const bad_file& c : cases) {
        dm_test_temp_dir dir;
        const std::string path = dir.write("bad.kcf", c.bytes);
        const std::string stage = c.stage;
        const std::string result = failure_of([&] {
            dm_kcf_file file(path);
            // Reached only if the constructor did not throw, which is wrong for the "open" cases.
            // The assertion leaves just the lambda, so the comparison below still runs and the
            // loop goes on to the next case.
            ASSERT_NE(stage, "open") << c.what << ": opened";
            std::string text;
            int id = 0;
            // Sized from the opened file, so the bulk stage reads the whole column in one run,
            // wherever the bad id sits in it.
            std::vector<int32_t> ids(file.get_row_num());
            if (stage == "category") file.get_category_value(0, 0, text);
            // Reads row 1, not row 0: with ids {0, 5} the first cell is valid, and the one-entry
            // dictionary makes 5 the cell at fault.
            if (stage == "category_id") file.get_category_id(1, 0, id);
            if (stage == "bulk") file.read_category_id_run(0, 0, ids.size(), ids.data());
        });
        // Compares only the code, a space (1), "filepath:" (9) and the path; what follows the path
        // may differ from fault to fault. If nothing was thrown and the result is empty, substr
        // yields an empty string and the comparison fails as it should.
        EXPECT_EQ(result.substr(0, invalid.size() + 1 + 9 + path.size()),
                  invalid + " filepath:" + path)
            << c.what;
    }
}

// An empty file can be opened but has no header, so it counts as invalid content. A missing file
// and a directory both fail as files that cannot be opened, with the other code.
TEST(dm_kcf_bad_input, empty_and_missing_files) {
    dm_test_temp_dir dir;
    const std::string empty = dir.write("empty.kcf", "");
    EXPECT_EQ(failure_of([&] { dm_kcf_file file(empty); }),
              "DM_RPC_FILEPATH_IS_INVALID filepath:" + empty);
    const std::string missing = dir.file("missing.kcf");
    EXPECT_EQ(failure_of([&] { dm_kcf_file file(missing); }),
              "DM_SYS_FAILED_CREATING_FILE filename=" + missing);
    EXPECT_EQ(failure_of([&] { dm_kcf_file file(dir.path().string()); }),
              "DM_SYS_FAILED_CREATING_FILE filename=" + dir.path().string());
}

// A dictionary that fails to load is not half-kept: the next access fails the same way.
TEST(dm_kcf_bad_input, a_failed_dictionary_fails_again) {
    dm_test_temp_dir dir;
    // The dictionary announces two entries and the file ends after the first, so the load fails
    // once one entry has already been read.
    const std::string path = dir.write("bad.kcf", category_file({0}, "2\n0,a\n"));
    // Opened outside failure_of: the constructor has to accept this file, since the dictionary is
    // not looked at yet.
    dm_kcf_file file(path);
    std::string text;
    const std::string first = failure_of([&] { file.get_category_value(0, 0, text); });
    EXPECT_EQ(first.rfind(invalid, 0), 0u) << first;
    // Asks through another method and expects the identical message. Had the first attempt kept
    // its partial dictionary, this call would return a count instead of failing.
    EXPECT_EQ(failure_of([&] { file.get_category_num(0); }), first);
}

}  // namespace
