// The log file backend: one open file per day, continued in numbered files past the rotation size.
#include "qel/dm/util/dm_log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/dm_test_temp_dir.h"

namespace qel::dm::util {
namespace {

std::tm date(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    return t;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DmLogFile : public ::testing::Test {
  protected:
    // A backend whose clock shows `today_` and which rotates past 100 bytes.
    std::unique_ptr<dm_log_file_backend> backend() {
        return std::make_unique<dm_log_file_backend>(base_, 100, [this] { return today_; });
    }
    // Writes records "<tag> 00" ... of 30 characters each (31 bytes with the line feed).
    static void write(dm_log_file_backend& b, const std::string& tag, int count) {
        for (int i = 0; i < count; ++i) {
            std::string line = tag + " " + std::to_string(i);
            line.resize(30, '.');
            b.consume(boost::log::record_view(), line);
        }
    }
    qel::dm::test::dm_test_temp_dir dir_;
    std::string base_ = dir_.file("logs/server");
    std::tm today_ = date(2017, 4, 19);
};

TEST_F(DmLogFile, FullFilesContinueInNumberedFilesOfTheDay) {
    auto b = backend();
    write(*b, "a", 10);
    // The day's first file keeps its plain name; each file takes records until it has reached
    // 100 bytes, then the next number is opened once.
    const std::string first = base_ + "_20170419.log";
    EXPECT_EQ(b->file_name(today_, 0), first);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("logs")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"server_20170419.log", "server_20170419_1.log",
                                               "server_20170419_2.log"}));
    EXPECT_EQ(std::filesystem::file_size(first), 124u);  // 4 records
    EXPECT_EQ(std::filesystem::file_size(base_ + "_20170419_1.log"), 124u);
    EXPECT_EQ(std::filesystem::file_size(base_ + "_20170419_2.log"), 62u);
    EXPECT_EQ(b->current_file(), base_ + "_20170419_2.log");
    // Records stay in order across the files.
    const std::string all =
        read(first) + read(base_ + "_20170419_1.log") + read(base_ + "_20170419_2.log");
    for (int i = 0; i < 10; ++i) {
        std::string line = "a " + std::to_string(i);
        line.resize(30, '.');
        EXPECT_EQ(all.substr(static_cast<std::size_t>(i) * 31, 31), line + "\n") << i;
    }
}

TEST_F(DmLogFile, RestartOnTheSameDayContinuesTheLastFile) {
    write(*backend(), "a", 6);  // 4 in the first file, 2 in _1
    auto again = backend();
    write(*again, "b", 3);  // 2 more in _1 (then full), 1 in _2
    EXPECT_EQ(std::filesystem::file_size(base_ + "_20170419.log"), 124u);
    EXPECT_EQ(std::filesystem::file_size(base_ + "_20170419_1.log"), 124u);
    EXPECT_EQ(read(base_ + "_20170419_2.log").substr(0, 2), "b ");
    EXPECT_EQ(again->current_file(), base_ + "_20170419_2.log");

    // A full last file is not reopened after a restart either.
    write(*again, "c", 3);  // _2 full
    auto third = backend();
    write(*third, "d", 1);
    EXPECT_EQ(third->current_file(), base_ + "_20170419_3.log");
}

TEST_F(DmLogFile, NewDayStartsItsOwnFileAndLeavesYesterdaysAlone) {
    auto b = backend();
    write(*b, "a", 5);  // the first file and _1
    const std::string yesterday = read(base_ + "_20170419.log");
    const std::string yesterday_1 = read(base_ + "_20170419_1.log");
    today_ = date(2017, 4, 20);
    write(*b, "b", 2);
    EXPECT_EQ(b->current_file(), base_ + "_20170420.log");
    EXPECT_EQ(std::filesystem::file_size(base_ + "_20170420.log"), 62u);
    EXPECT_EQ(read(base_ + "_20170419.log"), yesterday);
    EXPECT_EQ(read(base_ + "_20170419_1.log"), yesterday_1);
}

TEST_F(DmLogFile, FileThatCannotBeOpenedRaises) {
    dir_.write("blocker", "a file where the folder should be");
    dm_log_file_backend b(dir_.file("blocker/server"), 100, [this] { return today_; });
    EXPECT_THROW(b.consume(boost::log::record_view(), "line"), std::runtime_error);
}

}  // namespace
}  // namespace qel::dm::util
