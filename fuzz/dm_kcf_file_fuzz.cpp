// Feeds arbitrary bytes to the column-file reader as a file: open it, read the header, read cells
// of every column one by one and in bulk, and read the category dictionaries. Any input must end
// in success or a dm_exception; the sanitizers catch reads outside the file.
#include <fcntl.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
namespace table = qel::dm::table;

// Cells read per column; enough to pass window and dictionary edges of small inputs.
constexpr size_t max_rows = 256;

// One temporary file per process, rewritten for every input and removed at exit.
const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(dir) + "/dm_kcf_fuzz_XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        ::close(fd);
        static std::string to_remove;
        to_remove = pattern;
        std::atexit([] { ::unlink(to_remove.c_str()); });
        return pattern;
    }();
    return path;
}

void write_input(const uint8_t* data, size_t size) {
    const int fd = ::open(scratch_path().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void read_everything(dm_kcf_file& file) {
    const size_t rows = file.get_row_num() < max_rows ? file.get_row_num() : max_rows;
    std::string text;
    std::vector<int32_t> i32(rows);
    std::vector<int64_t> i64(rows);
    std::vector<double> dbl(rows);
    std::vector<uint8_t> present(rows);
    for (size_t col = 0; col < file.get_column_num(); ++col) {
        file.get_column_name(col, text);
        try {
            switch (file.get_column_type(col)) {
                case table::int_t:
                    for (size_t r = 0; r < rows; ++r) {
                        int64_t v = 0;
                        file.get_int(r, col, v);
                    }
                    file.read_int32_run(col, 0, rows, i32.data(), present.data());
                    file.read_int64_run(col, 0, rows, i64.data(), nullptr);
                    break;
                case table::double_t:
                    for (size_t r = 0; r < rows; ++r) {
                        double v = 0;
                        file.get_double(r, col, v);
                    }
                    file.read_double_run(col, 0, rows, dbl.data(), present.data());
                    break;
                case table::category_t: {
                    const size_t n = file.get_category_num(col);
                    for (size_t id = 0; id < n && id < max_rows; ++id) {
                        file.get_category_id_value(col, static_cast<int>(id), text);
                    }
                    for (size_t r = 0; r < rows; ++r) {
                        int id = 0;
                        file.get_category_id(r, col, id);
                        file.get_category_value(r, col, text);
                    }
                    file.read_category_id_run(col, 0, rows, i32.data());
                    break;
                }
                default:
                    std::abort();  // the reader admits no other type
            }
        } catch (const qel::dm::util::dm_exception&) {
            // A broken dictionary or cell of this column; the other columns may still be sound.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        boost::log::core::get()->set_logging_enabled(false);
        return true;
    }();
    (void)quiet;
    write_input(data, size);
    try {
        dm_kcf_file file(scratch_path());
        read_everything(file);
    } catch (const qel::dm::util::dm_exception&) {
    }
    return 0;
}
