// The dm_kcf command line as people use it: the demo data set, exit codes and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::test::dm_test_temp_dir;

// The build passes both directories in as macros. The tool is looked up in the build tree, the
// demo data in the source tree.
const std::string kTool = std::string(DM_BINARY_DIR) + "/tools/dm_kcf/dm_kcf";
const std::string kDemo = std::string(DM_SOURCE_DIR) + "/data/demo/sales.csv";

// What one run of the tool left behind. exit_code is -1 if the process did not exit normally, for
// example after a signal.
struct run_result {
    int exit_code;
    std::string out;
    std::string err;
};

// Reads the bytes unchanged, so that files can be compared exactly. A file that cannot be opened
// gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class dm_kcf_tool_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, so a build without the tool reports
        // skipped tests instead of failed ones.
        if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "dm_kcf is not built: " << kTool;
    }
    // args are pasted into a shell command line; the tests pass only plain paths.
    run_result run(const std::string& args) {
        const std::string out = dir_.file("stdout.txt");
        const std::string err = dir_.file("stderr.txt");
        // The shell empties both files at the start of each run, so no output of an earlier run is
        // mixed in. std::system returns after the command has ended, and the files are complete
        // when they are read.
        const int status = std::system((kTool + " " + args + " >" + out + " 2>" + err).c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
    }
    dm_test_temp_dir dir_;
};

TEST_F(dm_kcf_tool_test, demo_data_imports_with_the_expected_columns_and_exports_back) {
    const std::string kcf = dir_.file("sales.kcf");
    const run_result imported = run("import " + kDemo + " " + kcf);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
    // The whole output is compared. The number of categories appears for category columns alone.
    EXPECT_EQ(imported.out, "wrote " + kcf +
                                ": 300 rows, 9 columns\n"
                                "  0  order_id  int_t\n"
                                "  1  store  category_t  6 categories\n"
                                "  2  product  category_t  7 categories\n"
                                "  3  segment  category_t  3 categories\n"
                                "  4  quantity  int_t\n"
                                "  5  unit_price  double_t\n"
                                "  6  discount  double_t\n"
                                "  7  rating  int_t\n"
                                "  8  気温  double_t\n");

    const run_result info = run("info " + kcf);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // Searches for a part of the output, so further lines of the report do not matter here.
    EXPECT_NE(info.out.find("rows: 300\ncolumns: 9\n"), std::string::npos) << info.out;

    // Exported and imported again, the file is the same byte for byte.
    const std::string csv = dir_.file("back.csv");
    ASSERT_EQ(run("export -o " + csv + " " + kcf).exit_code, 0);
    const std::string again = dir_.file("again.kcf");
    ASSERT_EQ(run("import -q " + csv + " " + again).exit_code, 0);
    // Equal bytes mean that the types inferred from the exported CSV are the same as those from
    // the demo file, and that nothing in the column file depends on the path of its source.
    EXPECT_EQ(read_text(again), read_text(kcf));

    // Standard output gets the same CSV.
    EXPECT_EQ(run("export " + kcf).out, read_text(csv));
}

TEST_F(dm_kcf_tool_test, forced_types_and_newline_replacement) {
    const std::string csv = dir_.write("in.csv", "zip,memo\n007,\"a\nb\"\n");
    const std::string kcf = dir_.file("out.kcf");
    // Without options the line break in memo stops the import, and the message has to name the
    // option that helps.
    const run_result refused = run("import " + csv + " " + kcf);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("line 2, column 2: line break inside a text"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--newline"), std::string::npos) << refused.err;

    // The quotes are for the shell, which would otherwise drop the blank and take the next word as
    // the replacement. Forcing zip to category keeps the zeros of 007.
    const run_result done = run("import --type zip=category --newline ' ' " + csv + " " + kcf);
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(run("export " + kcf).out, "zip,memo\n007,a b\n");
}

TEST_F(dm_kcf_tool_test, bad_input_and_bad_command_lines) {
    const std::string csv = dir_.write("bad.csv", "a,b\n1,2\n3\n");
    const run_result bad = run("import " + csv + " " + dir_.file("out.kcf"));
    EXPECT_EQ(bad.exit_code, 1);
    // The last record has one field of two, so the error names its line and the field at which it
    // ended. Standard error holds this one line and nothing else.
    EXPECT_EQ(bad.err, "dm_kcf: " + csv + ": line 3, column 1: expected 2 fields, found 1\n");

    // Exit code 2 stands for a command line that is not understood, 1 for a run that started and
    // failed. "text" is not among the accepted type names, so even an existing input file does not
    // help.
    EXPECT_EQ(run("").exit_code, 2);
    EXPECT_EQ(run("frobnicate").exit_code, 2);
    EXPECT_EQ(run("import only-one-file.csv").exit_code, 2);
    EXPECT_EQ(run("import --type zip=text " + csv + " x.kcf").exit_code, 2);
    EXPECT_EQ(run("help").exit_code, 0);

    const run_result missing = run("info " + dir_.file("missing.kcf"));
    EXPECT_EQ(missing.exit_code, 1);
    // A missing input is reported under the same code as an output that cannot be created.
    EXPECT_NE(missing.err.find("DM_SYS_FAILED_CREATING_FILE"), std::string::npos) << missing.err;
}

// Time columns: the metadata file appears beside the output, info names the form, export gives
// the texts back, and an import without time columns takes the old metadata away.
TEST_F(dm_kcf_tool_test, time_columns_keep_their_texts_through_the_metadata_file) {
    const std::string text =
        "id,ordered,shipped,code\n"
        "1,2024-05-01T09:30:00.125+09:00,2024-05-02,2024-05-01\n"
        "2,,2024-05-03,2024-05-01\n";
    const std::string csv = dir_.write("in.csv", text);
    const std::string kcf = dir_.file("t.kcf");
    const std::string meta = kcf + ".meta.json";
    const run_result imported = run("import --type code=category " + csv + " " + kcf);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_NE(imported.out.find("  1  ordered  double_t  time (s since 1970 UTC)  "
                                "YYYY-MM-DDThh:mm:ss.fff+09:00\n"
                                "  2  shipped  double_t  time (s since 1970 UTC)  YYYY-MM-DD\n"
                                "  3  code  category_t  1 categories\n"),
              std::string::npos)
        << imported.out;
    ASSERT_TRUE(std::filesystem::is_regular_file(meta));
    EXPECT_NE(read_text(meta).find("\"version\" : 1"), std::string::npos);
    EXPECT_NE(run("info " + kcf).out.find("  2  shipped  double_t  time"), std::string::npos);
    EXPECT_EQ(run("export " + kcf).out, text);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file(""))) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }

    // Forced, a text that is no date is an error that leaves both files as they were.
    const std::string bad = dir_.write("bad.csv", "id,ordered\n1,soon\n");
    const run_result refused = run("import --type ordered=time " + bad + " " + kcf);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("line 2, column 2: not a date or date-time"), std::string::npos)
        << refused.err;
    EXPECT_EQ(run("export " + kcf).out, text);

    // A bad metadata file: info shows the plain column with a warning, export refuses.
    const std::string old_meta = read_text(meta);
    dir_.write("t.kcf.meta.json", "{\"version\": 2}");
    const run_result info = run("info " + kcf);
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_NE(info.out.find("  2  shipped  double_t\n"), std::string::npos) << info.out;
    EXPECT_NE(info.err.find("unknown version 2"), std::string::npos) << info.err;
    const run_result exported = run("export " + kcf);
    EXPECT_EQ(exported.exit_code, 1);
    EXPECT_NE(exported.err.find(meta), std::string::npos) << exported.err;
    dir_.write("t.kcf.meta.json", old_meta);

    // Without time columns the metadata goes with the old file.
    const run_result plain =
        run("import -t ordered=category -t shipped=category -t code=category " + csv + " " + kcf);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(std::filesystem::exists(meta));
    EXPECT_EQ(run("export " + kcf).out, text);
    EXPECT_EQ(run("import --type ordered=times " + csv + " " + kcf).exit_code, 2);
}

// The output is written beside the target and renamed over it: a reader that has the old file
// mapped (a server) keeps its bytes, and a failed run leaves the old file untouched.
TEST_F(dm_kcf_tool_test, output_replaces_the_old_file_without_truncating_it) {
    std::string big = "n\n";
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + "\n";
    const std::string csv = dir_.write("big.csv", big);
    const std::string kcf = dir_.file("t.kcf");
    ASSERT_EQ(run("import --quiet " + csv + " " + kcf).exit_code, 0);

    // Opened before the file is replaced and kept until the end of the test, in the role of the
    // server.
    qel::dm::kcf::dm_kcf_file mapped(kcf);
    std::vector<int32_t> before(100000);
    mapped.read_int32_run(0, 0, before.size(), before.data(), nullptr);
    // Rewritten with one row while mapped; the mapping still reads every old row.
    const std::string small = dir_.write("small.csv", "n\n7\n");
    ASSERT_EQ(run("import " + small + " " + kcf).exit_code, 0);
    // Reads through the old mapping again. Had the file been shortened in place, touching pages
    // past its new end would raise SIGBUS instead of giving a wrong value.
    std::vector<int32_t> after(100000);
    mapped.read_int32_run(0, 0, after.size(), after.data(), nullptr);
    EXPECT_EQ(after, before);
    // Opening the path anew finds the new file, while mapped still refers to the old one.
    EXPECT_EQ(qel::dm::kcf::dm_kcf_file(kcf).get_row_num(), 1u);

    // A failed import and a failed export leave the old files and no temporary ones.
    const std::string bad = dir_.write("bad.csv", "a,b\n1\n");
    EXPECT_EQ(run("import " + bad + " " + kcf).exit_code, 1);
    EXPECT_EQ(qel::dm::kcf::dm_kcf_file(kcf).get_row_num(), 1u);
    // The old text serves as a marker: it would be gone if the export opened its target before it
    // had read the input.
    const std::string out_csv = dir_.write("out.csv", "old");
    EXPECT_EQ(run("export -o " + out_csv + " " + dir_.file("missing.kcf")).exit_code, 1);
    EXPECT_EQ(read_text(out_csv), "old");
    EXPECT_EQ(run("export -q -o " + kcf + " " + kcf).exit_code, 1);  // onto itself
    EXPECT_EQ(qel::dm::kcf::dm_kcf_file(kcf).get_row_num(), 1u);
    // The iterator leaves out "." and "..", so a name with a leading dot can only be a leftover
    // temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file(""))) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

}  // namespace
