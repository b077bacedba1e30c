// The metadata file beside a column file: written and read back, refused when malformed or of an
// unknown version, read without blocking, and checked against the column file it describes.
#include "qel/dm/kcf/dm_kcf_sidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_iso_time_form;
using qel::dm::kcf::dm_kcf_file;
using qel::dm::kcf::dm_kcf_sidecar;
using qel::dm::kcf::dm_kcf_sidecar_error;
using qel::dm::kcf::dm_time_of_day;
using qel::dm::kcf::kcf_sidecar_json;
using qel::dm::kcf::kcf_sidecar_path;
using qel::dm::kcf::load_kcf_sidecar;
using qel::dm::kcf::parse_kcf_sidecar;
using qel::dm::kcf::read_kcf_sidecar;
using qel::dm::kcf::write_kcf_sidecar;
using qel::dm::test::dm_test_temp_dir;

// The indexes 0, 2 and 5 leave gaps on purpose: a lookup that took the column index for a position
// in time_columns would fail. The forms differ in each part, and one name is not ASCII, so a
// member lost in writing or reading shows up in the comparison.
dm_kcf_sidecar sample() {
    dm_kcf_sidecar sidecar;
    sidecar.rows = 3;
    sidecar.bytes = 200;
    sidecar.time_columns.push_back({0, "day", {}});
    sidecar.time_columns.push_back({2, "受付時刻", {dm_time_of_day::seconds, 6, ' ', "+09:00"}});
    sidecar.time_columns.push_back({5, "at", {dm_time_of_day::minutes, 0, 'T', "Z"}});
    return sidecar;
}

// A file that is good around the given columns.
std::string file_with(const std::string& column_json) {
    // An empty column_json gives a valid file with no columns. The rows and bytes are arbitrary,
    // as parsing alone has no column file to compare them with.
    return R"({"version":1,"column_file":{"rows":1,"bytes":2},"columns":[)" + column_json + "]}";
}

TEST(dm_kcf_sidecar_test, written_files_read_back) {
    dm_test_temp_dir dir;
    const std::string kcf = dir.file("t.kcf");
    EXPECT_EQ(kcf_sidecar_path(kcf), kcf + ".meta.json");
    EXPECT_EQ(read_kcf_sidecar(kcf), std::nullopt);  // no file: no metadata

    // Writing takes the path of the metadata file itself, while reading takes the path of the
    // column file and derives the other from it.
    write_kcf_sidecar(kcf_sidecar_path(kcf), sample());
    const std::optional<dm_kcf_sidecar> back = read_kcf_sidecar(kcf);
    // An ASSERT, because the lines below dereference back.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    ASSERT_NE(back->time_column("受付時刻"), nullptr);
    EXPECT_EQ(back->time_column("受付時刻")->index, 2u);
    EXPECT_EQ(back->time_column(5)->name, "at");
    // Column 1 is not a time column, so the answer is null, although time_columns does have an
    // element at position 1.
    EXPECT_EQ(back->time_column(1), nullptr);

    // Members a later writer adds within version 1 are passed over.
    const dm_kcf_sidecar extra = parse_kcf_sidecar(file_with(
        R"({"index":0,"name":"a","kind":"time","unit":"s","note":"x",)"
        R"("form":{"time_of_day":"none","fraction_digits":0,"separator":"T","zone":"","x":1}})"));
    EXPECT_EQ(extra.time_columns.size(), 1u);
}

// Each case must fail for its own reason, so a fragment of the message is compared and not just
// the fact that something was thrown.
TEST(dm_kcf_sidecar_test, malformed_files_and_other_versions_are_refused) {
    const std::string good_form =
        R"("form":{"time_of_day":"seconds","fraction_digits":3,"separator":"T","zone":"Z"})";
    const std::string good_column =
        R"({"index":0,"name":"a","kind":"time","unit":"s",)" + good_form + "}";
    // Proves the base text valid first. The cases built from good_form or good_column are then
    // refused for the one thing they change.
    ASSERT_NO_THROW(parse_kcf_sidecar(file_with(good_column)));
    const auto with_form = [&](const std::string& form) {
        return file_with(R"({"index":0,"name":"a","kind":"time","unit":"s","form":)" + form + "}");
    };
    // Values are not converted: a version of "1" or 1.5 is unknown, not 1. Parts of a form that
    // are each valid can still be refused together, such as fraction digits on a time that stops
    // at minutes, or a zone on a bare date.
    const struct {
        std::string json;
        const char* message;
    } cases[] = {
        {"", "not JSON"},
        {"{", "not JSON"},
        {file_with(good_column) + " x", "not JSON"},
        {R"({"version":1,"version":1})", "not JSON"},  // a member twice
        {std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
        {"[1]", "not a JSON object"},
        {R"({"column_file":{"rows":1,"bytes":2},"columns":[]})", "no \"version\""},
        {R"({"version":2,"column_file":{"rows":1,"bytes":2},"columns":[]})", "unknown version 2"},
        {R"({"version":"1","column_file":{"rows":1,"bytes":2},"columns":[]})", "unknown version"},
        {R"({"version":1.5,"column_file":{"rows":1,"bytes":2},"columns":[]})", "unknown version"},
        {R"({"version":1,"columns":[]})", "no \"column_file\""},
        {R"({"version":1,"column_file":{"rows":-1,"bytes":2},"columns":[]})", "\"rows\" is not"},
        {R"({"version":1,"column_file":{"rows":1,"bytes":2},"columns":{}})", "not an array"},
        {file_with("1"), "columns[0]: not an object"},
        {file_with(good_column + "," + good_column), "column 0 twice"},
        {file_with(R"({"index":0,"name":"a","kind":"duration","unit":"s",)" + good_form + "}"),
         "unknown kind"},
        {file_with(R"({"index":0,"name":"a","kind":"time","unit":"ms",)" + good_form + "}"),
         "unknown unit"},
        {file_with(R"({"index":0,"kind":"time","unit":"s",)" + good_form + "}"), "no \"name\""},
        {with_form(R"({"time_of_day":"hours","fraction_digits":0,"separator":"T","zone":""})"),
         "unknown time_of_day"},
        {with_form(R"({"time_of_day":"seconds","fraction_digits":10,"separator":"T","zone":""})"),
         "fraction_digits over 9"},
        {with_form(R"({"time_of_day":"minutes","fraction_digits":3,"separator":"T","zone":""})"),
         "not a form"},
        {with_form(R"({"time_of_day":"seconds","fraction_digits":0,"separator":"x","zone":""})"),
         "not a form"},
        {with_form(
             R"({"time_of_day":"seconds","fraction_digits":0,"separator":"T","zone":"+25:00"})"),
         "not a form"},
        {with_form(R"({"time_of_day":"none","fraction_digits":0,"separator":"T","zone":"Z"})"),
         "not a form"},
    };
    for (const auto& c : cases) {
        try {
            parse_kcf_sidecar(c.json);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "no error: " << c.json;
        } catch (const dm_kcf_sidecar_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.json << " -> " << e.what();
        }
    }
}

// Reading never waits on a FIFO and never takes a huge file in.
TEST(dm_kcf_sidecar_test, only_small_regular_files_are_read) {
    dm_test_temp_dir dir;
    const std::string fifo = dir.file("fifo.kcf");
    // No process has the FIFO open for writing, so a plain blocking open for reading would hang
    // the test here instead of failing it.
    ASSERT_EQ(::mkfifo(kcf_sidecar_path(fifo).c_str(), 0600), 0);
    const std::string folder = dir.file("folder.kcf");
    std::filesystem::create_directory(kcf_sidecar_path(folder));
    const std::string big = dir.file("big.kcf");
    // Valid JSON padded with spaces: the padding alone is as long as the limit, so the JSON in
    // front takes the file over it. Only the size can be the reason for refusal, since trailing
    // spaces are allowed in JSON.
    dir.write("big.kcf.meta.json",
              file_with("") + std::string(qel::dm::kcf::kMaxKcfSidecarBytes, ' '));
    const std::string bad = dir.file("bad.kcf");
    dir.write("bad.kcf.meta.json", "{");
    const struct {
        std::string kcf;
        const char* message;
    } cases[] = {
        {fifo, "not a regular file"},
        {folder, "Is a directory"},
        {big, "larger than"},
        {bad, "not JSON"},
    };
    for (const auto& c : cases) {
        try {
            read_kcf_sidecar(c.kcf);
            ADD_FAILURE() << "no error: " << c.kcf;
        } catch (const dm_kcf_sidecar_error& e) {
            const std::string message = e.what();
            // rfind with position 0 tests for a prefix: the message has to open with the path of
            // the metadata file, so that whoever reads it knows which file is meant.
            EXPECT_EQ(message.rfind(kcf_sidecar_path(c.kcf), 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

// What the server calls: a sidecar that does not fit its column file is reported and left out.
TEST(dm_kcf_sidecar_test, a_sidecar_must_describe_its_column_file) {
    dm_test_temp_dir dir;
    const std::string kcf = dir.file("t.kcf");
    // Of the three columns only "when" is imported as a time column, at index 1. The import
    // returns the metadata without writing it, so the first load below finds no file.
    const qel::dm::kcf::dm_csv_import_result imported = qel::dm::kcf::import_csv(
        dir.write("in.csv", "n,when,label\n1,2024-01-02,x\n2,2024-01-03,y\n"), kcf);
    ASSERT_EQ(imported.sidecar.time_columns.size(), 1u);
    const dm_kcf_file file(kcf);
    // Starts non-empty to show that a load with nothing to report clears the text left from
    // before.
    std::string warning = "old";

    EXPECT_EQ(load_kcf_sidecar(kcf, file, warning), std::nullopt);  // none written yet
    EXPECT_EQ(warning, "");

    // Works on a copy, so the changes of one case never reach the next and imported.sidecar stays
    // the accepted one.
    const auto altered = [&](auto change) {
        dm_kcf_sidecar sidecar = imported.sidecar;
        change(sidecar);
        return sidecar;
    };
    // The column file has columns 0 to 2, so index 3 is the first that does not exist. Index and
    // name must agree: index 0 with the name "when" meets column "n". The last case makes both
    // agree on "label", which leaves the column type as the only thing wrong.
    const struct {
        dm_kcf_sidecar sidecar;
        const char* warning;  // nullptr: accepted
    } cases[] = {
        {imported.sidecar, nullptr},
        {altered([](dm_kcf_sidecar& s) { s.rows = 3; }), "written for another column file"},
        {altered([](dm_kcf_sidecar& s) { s.bytes += 1; }), "written for another column file"},
        {altered([](dm_kcf_sidecar& s) { s.time_columns[0].index = 3; }), "no such column"},
        {altered([](dm_kcf_sidecar& s) { s.time_columns[0].name = "other"; }), "named \"when\""},
        {altered([](dm_kcf_sidecar& s) { s.time_columns[0].index = 0; }), "named \"n\""},
        {altered([](dm_kcf_sidecar& s) {
             s.time_columns[0].index = 2;
             s.time_columns[0].name = "label";
         }),
         "must be double_t"},
    };
    for (const auto& c : cases) {
        // Replaces the metadata file of the case before, while the column file stays open and
        // unchanged throughout.
        write_kcf_sidecar(kcf_sidecar_path(kcf), c.sidecar);
        const std::optional<dm_kcf_sidecar> loaded = load_kcf_sidecar(kcf, file, warning);
        if (c.warning == nullptr) {
            EXPECT_EQ(loaded, c.sidecar);
            EXPECT_EQ(warning, "");
        } else {
            EXPECT_EQ(loaded, std::nullopt) << kcf_sidecar_json(c.sidecar);
            EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
            EXPECT_EQ(warning.rfind(kcf_sidecar_path(kcf), 0), 0u) << warning;
        }
    }
    // The version is judged before the other members, as this text lacks "column_file" and
    // "columns" too. Where read_kcf_sidecar throws on a bad file, load_kcf_sidecar returns nothing
    // and puts the reason in warning.
    dir.write("t.kcf.meta.json", R"({"version":9})");
    EXPECT_EQ(load_kcf_sidecar(kcf, file, warning), std::nullopt);
    EXPECT_NE(warning.find("unknown version 9"), std::string::npos) << warning;
}

}  // namespace
