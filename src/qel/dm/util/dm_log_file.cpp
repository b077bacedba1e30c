/*
 * Appends formatted log records to one file per local day, numbered further when a file fills up.
 * consume() compares the clock's date with the open file's day and size_ with the limit, then lets
 * open_for() find the day's file or open_index() take the next number. Both paths end in
 * open_index(), which sets the handle, path, size, day and index that the next consume() relies
 * on.
 */
#include "qel/dm/util/dm_log_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qel::dm::util {

namespace {

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

bool is_file(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

dm_log_file_backend::dm_log_file_backend(std::string base, std::uintmax_t rotation_size, clock now)
    : base_(std::move(base)),
      rotation_size_(rotation_size),
      now_(now ? std::move(now) : clock(local_now)) {}

dm_log_file_backend::~dm_log_file_backend() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string dm_log_file_backend::file_name(const std::tm& date, unsigned index) const {
    char day[48];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03.
    std::snprintf(day, sizeof(day), "_%04d%02d%02d", date.tm_year + 1900, date.tm_mon + 1,
                  date.tm_mday);
    std::string name = base_ + day;
    if (index > 0) name += "_" + std::to_string(index);
    return name + ".log";
}

void dm_log_file_backend::open_index(const std::tm& date, unsigned index) {
    if (file_ != nullptr) {
        std::fclose(file_);
        // Cleared before the new open, so that a throw below leaves no closed handle behind and
        // the next consume() searches again through open_for().
        file_ = nullptr;
    }
    const std::string path = file_name(date, index);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path);
    current_path_ = path;
    size_ = size_of(path);
    year_ = date.tm_year;
    month_ = date.tm_mon;
    day_ = date.tm_mday;
    index_ = index;
}

void dm_log_file_backend::open_for(const std::tm& date) {
    // The day's last file: the highest number in an unbroken run from the first one.
    unsigned index = 0;
    while (is_file(file_name(date, index + 1))) ++index;
    if (index > 0 || is_file(file_name(date, 0))) {
        // With a limit of 100 and numbers 0 to 2 present, a 40-byte file 2 is continued, while one
        // of 100 bytes moves on to 3.
        if (size_of(file_name(date, index)) >= rotation_size_) ++index;
    }
    open_index(date, index);
}

void dm_log_file_backend::consume(const boost::log::record_view&, const string_type& formatted) {
    const std::tm now = now_();
    if (file_ == nullptr || now.tm_year != year_ || now.tm_mon != month_ || now.tm_mday != day_) {
        open_for(now);
    } else if (size_ >= rotation_size_) {
        open_index(now, index_ + 1);
    }
    const bool written =
        std::fwrite(formatted.data(), 1, formatted.size(), file_) == formatted.size() &&
        std::fputc('\n', file_) != EOF && std::fflush(file_) == 0;
    // The limit is tested before a write, so a record is never split: at 90 of 100 bytes a 30-byte
    // record brings size_ to 121, and the day's next record opens the next number.
    size_ += formatted.size() + 1;
    if (!written) throw std::runtime_error("cannot write " + current_path_);
}

}  // namespace qel::dm::util
