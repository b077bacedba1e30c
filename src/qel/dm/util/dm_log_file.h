// dm_log_file_backend: the log file sink's backend (Boost.Log), one open file per day.
//
// Records go to "<base>_YYYYMMDD.log" (the local date of the record's writing). When that file
// has reached the rotation size, later records of the same day go to "<base>_YYYYMMDD_1.log",
// then "_2" and so on: a file that is full is never reopened for the next record. At midnight the
// next day's file is opened; yesterday's files keep their names. On start (and at each new day)
// the backend appends to the highest-numbered file of the day that exists, or to the next number
// when that one is full, so a restart on the same day continues where the last run stopped.
// Every record is one line, flushed at once. A missing folder is made when a file is opened.
//
// Failures to open or write a file raise std::runtime_error from consume(); the logging core's
// exception handler decides what happens to the record (the server drops it).
//
// Thread safety: the synchronous sink frontend serializes consume(); the backend itself is not
// shared otherwise.
#pragma once

#include <boost/log/sinks/basic_sink_backend.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace qel::dm::util {

class dm_log_file_backend : public boost::log::sinks::basic_formatted_sink_backend<
                                char, boost::log::sinks::synchronized_feeding> {
  public:
    // The local date and time now; replaceable for tests.
    using clock = std::function<std::tm()>;

    static constexpr std::uintmax_t default_rotation_size = 10 * 1024 * 1024;

    // `base` is the path without "_YYYYMMDD.log".
    explicit dm_log_file_backend(std::string base,
                                 std::uintmax_t rotation_size = default_rotation_size,
                                 clock now = {});
    ~dm_log_file_backend();
    dm_log_file_backend(const dm_log_file_backend&) = delete;
    dm_log_file_backend& operator=(const dm_log_file_backend&) = delete;

    void consume(const boost::log::record_view& record, const string_type& formatted);

    // The name of the file of day `date` with number `index` (0: the day's first file).
    std::string file_name(const std::tm& date, unsigned index) const;
    // The file written now (empty before the first record).
    const std::string& current_file() const { return current_path_; }

  private:
    void open_for(const std::tm& date);
    void open_index(const std::tm& date, unsigned index);

    const std::string base_;
    const std::uintmax_t rotation_size_;
    const clock now_;

    std::FILE* file_ = nullptr;
    std::string current_path_;
    std::uintmax_t size_ = 0;
    int year_ = -1, month_ = -1, day_ = -1;  // the open file's day
    unsigned index_ = 0;
};

}  // namespace qel::dm::util
