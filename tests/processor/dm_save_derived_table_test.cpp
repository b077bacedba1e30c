/*
 * Saves a small in-memory table as a .kcf file in a temporary table data folder and checks both
 * the file on disk and the record the data manager keeps for it. The fixture points the data
 * manager and the server state at that folder before each test, and the tests read the stored url,
 * row index and session back by the table id the save returned. The removal tests work on the
 * folder alone: they set files of other names, places and kinds beside the removable ones and
 * compare the returned count with what is left.
 */
#include "qel/dm/processor/dm_save_derived_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_url.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::processor::save_derived_table;
using qel::dm::processor::save_derived_table_with_index;
using qel::dm::test::dm_test_temp_dir;
using qel::dm::util::dm_exception;
using qel::dm::util::dm_server_state;
using qel::dm::volatile_data::dm_volatile_table;

class dm_save_derived_table_test : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder has to exist before the first save: a save into a missing folder fails with
        // DM_SYS_FAILED_CREATING_FILE, as failures_register_nothing shows.
        std::filesystem::create_directory(dir_.path() / "tables");
        dm_persistent_data_manager::initialize(dir_.file("persistent_data.db"));
        folder_url_ = "file://" + dir_.file("tables");
        dm_server_state::set_table_data_url(folder_url_);
        table_.add_column(qel::dm::table::int_t, "n");
        for (int v : {5, 6, 7}) table_.get_column(0)->append_int(v);
    }
    // The url was set through a static call and would outlive the fixture, so the next test would
    // start with this test's folder.
    void TearDown() override { dm_server_state::clear(); }

    // Checks the url's form and the file behind it; returns the file id.
    std::string check_file(const std::string& url) {
        const std::string prefix = folder_url_ + "/";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        // The name is a 36-character id plus the 4 characters of ".kcf", which is what lets the
        // last line cut the id out by position.
        EXPECT_EQ(url.size(), prefix.size() + 36 + 4) << url;
        EXPECT_EQ(url.substr(url.size() - 4), ".kcf");
        qel::dm::kcf::dm_kcf_file file(url);
        // Three rows are the 5, 6 and 7 appended in SetUp; every save in this fixture that comes
        // through here uses that table.
        EXPECT_EQ(file.get_row_num(), 3u);
        return url.substr(prefix.size(), 36);
    }

    dm_test_temp_dir dir_;
    std::string folder_url_;
    dm_volatile_table table_;
};

TEST_F(dm_save_derived_table_test, writes_a_new_file_and_registers_it_as_a_derived_table) {
    std::string url;
    std::string table_id;
    save_derived_table(table_, "", url, table_id);
    const std::string file_id = check_file(url);
    EXPECT_EQ(table_id.size(), 36u);
    // Both ids have 36 characters, so a mix-up of file id and table id would pass the length
    // checks; only this comparison tells them apart.
    EXPECT_NE(table_id, file_id);

    std::string stored_url;
    // The type and the flag start at values other than the expected 10 and false, so a load that
    // leaves them untouched fails.
    int64_t datasource_type = 0;
    bool is_external = true;
    ASSERT_TRUE(dm_persistent_data_manager::load_table_data(table_id, stored_url, datasource_type,
                                                            is_external));
    EXPECT_EQ(stored_url, url);
    EXPECT_EQ(datasource_type, 10);
    EXPECT_FALSE(is_external);
    // Starts non-empty so that the check also shows that loading clears the vector when the table
    // was saved without an index.
    std::vector<size_t> rows{1};
    dm_persistent_data_manager::load_table_index(table_id, rows);
    EXPECT_TRUE(rows.empty());

    // Each call makes its own file and table.
    std::string url2;
    std::string table_id2;
    save_derived_table(table_, "", url2, table_id2);
    EXPECT_NE(url2, url);
    EXPECT_NE(table_id2, table_id);
}

TEST_F(dm_save_derived_table_test, with_index_stores_the_source_rows) {
    std::string url;
    std::string table_id;
    // The index is unsorted and its last entry exceeds 4294967295, so sorting the rows or storing
    // them in 32 bits would show up. It has one entry per row of table_.
    const std::vector<size_t> index{40, 2, 9'000'000'000};
    save_derived_table_with_index(table_, index, "", url, table_id);
    check_file(url);
    std::vector<size_t> rows;
    dm_persistent_data_manager::load_table_index(table_id, rows);
    EXPECT_EQ(rows, index);
}

TEST_F(dm_save_derived_table_test, failures_register_nothing) {
    // The outputs hold a marker through both failures below; a save that throws must not have
    // written a url or a table id before.
    std::string url = "unchanged";
    std::string table_id = "unchanged";

    dm_server_state::set_table_data_url("file://" + dir_.file("missing-folder"));
    try {
        save_derived_table(table_, "", url, table_id);
        ADD_FAILURE() << "no error";
    } catch (const dm_exception& e) {
        EXPECT_EQ(e.last_code(), "DM_SYS_FAILED_CREATING_FILE");
    }

    // Now there is no folder url at all. The error code equals that of the missing folder, so the
    // last message is what separates the two causes.
    dm_server_state::clear();
    try {
        save_derived_table(table_, "", url, table_id);
        ADD_FAILURE() << "no error";
    } catch (const dm_exception& e) {
        EXPECT_EQ(e.last_code(), "DM_SYS_FAILED_CREATING_FILE");
        EXPECT_EQ(e.messages().back(), "no table_data_url");
    }
    EXPECT_EQ(url, "unchanged");
    EXPECT_EQ(table_id, "unchanged");
}

}  // namespace

namespace {

using qel::dm::processor::remove_derived_table_files;

TEST_F(dm_save_derived_table_test, records_the_session_of_the_request) {
    dm_persistent_data_manager::initialize(dir_.file("persistent_data.db"), true);
    std::string url, table_id, session;
    save_derived_table(table_, "s1", url, table_id);
    ASSERT_TRUE(dm_persistent_data_manager::load_derived_table_session(table_id, session));
    EXPECT_EQ(session, "s1");
    // Reuses url and table_id, so the load below asks for the second table; session still holds
    // "s1" and must be overwritten.
    save_derived_table_with_index(table_, {0, 1, 2}, "s2", url, table_id);
    ASSERT_TRUE(dm_persistent_data_manager::load_derived_table_session(table_id, session));
    EXPECT_EQ(session, "s2");
}

// Only the server's own files go: plain "<name>.kcf" regular files directly in the table data
// folder. Everything else is left in place, and a failure is never raised.
TEST_F(dm_save_derived_table_test, removes_only_its_own_derived_files) {
    namespace fs = std::filesystem;
    std::string mine, table_id;
    save_derived_table(table_, "s1", mine, table_id);
    const fs::path tables = dir_.path() / "tables";
    // Carries the right suffix in the wrong folder, and is also the target of link.kcf, so
    // following the link would delete it.
    const fs::path outside = dir_.path() / "outside.kcf";
    std::ofstream(outside) << "x";
    fs::create_directory(tables / "sub");
    std::ofstream(tables / "sub" / "deep.kcf") << "x";
    std::ofstream(tables / "notes.txt") << "x";
    fs::create_directory(tables / "dir.kcf");
    fs::create_symlink(outside, tables / "link.kcf");
    struct file_case {
        std::string url;
        bool removed;
    };
    // Order matters: the first case deletes the file and the second repeats its url, which must
    // count 0 without raising. The "/../outside.kcf" url begins with the folder url, so a
    // comparison of prefixes alone would accept it.
    const file_case cases[] = {
        {mine, true},
        {mine, false},  // already gone
        {"file://" + outside.string(), false},
        {folder_url_ + "/sub/deep.kcf", false},
        {folder_url_ + "/../outside.kcf", false},
        {folder_url_ + "/notes.txt", false},
        {folder_url_ + "/dir.kcf", false},
        {folder_url_ + "/link.kcf", false},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(remove_derived_table_files({c.url}), c.removed ? 1u : 0u);
    }
    EXPECT_FALSE(fs::exists(qel::dm::util::url_to_path(mine)));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(tables / "sub" / "deep.kcf"));
    EXPECT_TRUE(fs::exists(tables / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(tables / "dir.kcf"));
    // is_symlink looks at the link itself, while exists would follow it to outside.kcf and say
    // nothing about a link that was replaced by a file.
    EXPECT_TRUE(fs::is_symlink(tables / "link.kcf"));
}

}  // namespace

// What writers that died left: the files of one writer's id, or at a start every temporary table
// file; anything else in the folder stays.
TEST_F(dm_save_derived_table_test, removes_the_temporary_files_of_writers_that_died) {
    namespace fs = std::filesystem;
    using qel::dm::processor::remove_temporary_table_files;
    const fs::path tables = dir_.path() / "tables";
    struct file_case {
        const char* name;
        bool of_writer_41;  // removed when writer 41's files go
        bool temporary;     // removed at a start
    };
    // A removable name is a non-empty stem, ".kcf", optionally a dot and a writer id in digits,
    // then ".tmp" at the very end. Each of the last six names breaks one part: "4x1" is not a
    // number, ".kcf.41.tmp" has no stem, and "h" has more text after ".tmp".
    const file_case cases[] = {
        {"a.kcf.41.tmp", true, true},
        {"b.kcf.42.tmp", false, true},
        {"c.kcf.tmp", false, true},
        {"d.kcf", false, false},
        {"e.tmp", false, false},
        {"f.kcf.4x1.tmp", false, false},
        {"g.txt.41.tmp", false, false},
        {".kcf.41.tmp", false, false},
        {"h.kcf.41.tmp.old", false, false},
    };
    for (const file_case& c : cases) std::ofstream(tables / c.name) << "x";
    // The name fits writer 41 exactly, but a directory is neither removed nor counted.
    fs::create_directory(tables / "dir.kcf.41.tmp");
    EXPECT_EQ(remove_temporary_table_files(41), 1u);
    for (const file_case& c : cases)
        EXPECT_EQ(fs::exists(tables / c.name), !c.of_writer_41) << c.name;
    // Three names in the table are temporary, but a.kcf.41.tmp went with the first call, which
    // leaves b and c to count.
    EXPECT_EQ(remove_temporary_table_files(std::nullopt), 2u);
    for (const file_case& c : cases) EXPECT_EQ(fs::exists(tables / c.name), !c.temporary) << c.name;
    EXPECT_TRUE(fs::is_directory(tables / "dir.kcf.41.tmp"));
}
