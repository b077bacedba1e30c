/*
 * Picks a reader by the input's extension and runs the import through it. Parquet and JSON go
 * straight to import_duckdb; for Arrow a Node.js child writes a typed stream into a pipe, and
 * import_typed_stream pulls it through a callback while it writes the column file. The child's
 * error text gathers in a temporary file that is read only after the child has ended. An Arrow
 * import succeeds only if both the stream and the child's exit code are good; once the child runs,
 * a failure closes the pipe and waits for the child before it throws.
 */
#include "qel/dm/kcf/dm_kcf_columnar_import.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "qel/dm/kcf/dm_kcf_duckdb_import.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_regular_file.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::kcf {

namespace {

// The unsigned char parameter matters, as tolower is undefined for negative values. A file named
// just ".json" has no extension here and gives an empty text.
std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string type_word(int type) {
    switch (type) {
        case table::int_t:
            return "int";
        case table::double_t:
            return "real";
        case table::timestamp_t:
            return "time";
        default:
            return "category";
    }
}

// A file descriptor closed on destruction.
struct fd_holder {
    int fd = -1;
    ~fd_holder() { reset(); }
    // Forgets the number once closed, so that a later reset or the destructor cannot close another
    // file that has since been given the same number.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// What the reader printed on its standard error (a file, read after it ended), last line break
// dropped.
std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Waits for the child to end; its exit code, or 128 + signal.
int wait_child(platform::dm_process& child) {
    for (;;) {
        // The hour is no deadline: a child that still runs is waited for again.
        if (const std::optional<int> code = child.wait_for(std::chrono::hours(1))) return *code;
    }
}

}  // namespace

std::optional<dm_columnar_kind> columnar_kind_of(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext == ".parquet") return dm_columnar_kind::parquet;
    if (ext == ".json" || ext == ".jsonl" || ext == ".ndjson") return dm_columnar_kind::json;
    if (ext == ".arrow" || ext == ".feather" || ext == ".ipc") return dm_columnar_kind::arrow;
    return std::nullopt;
}

dm_typed_stream_result import_columnar(const std::string& input_path, const std::string& kcf_path,
                                       const dm_columnar_import_options& options) {
    const auto kind = columnar_kind_of(input_path);
    if (!kind) {
        throw std::runtime_error("not a Parquet, Arrow IPC or JSON file name: " + input_path);
    }
    {
        // Only a regular file: opened without blocking, so a FIFO at the path cannot hold the
        // import.
        uint64_t size = 0;
        int error = 0;
        const int fd = platform::open_regular_file(input_path, size, error);
        if (fd < 0) {
            throw util::dm_exception(util::DM_SYS_FAILED_READING_FILE, "filename=" + input_path);
        }
        ::close(fd);
    }
    // A new output file does not exist yet, so the comparison fails, gives false and lets the
    // import go on. Links and other spellings of the input's path are caught before any writing
    // starts.
    std::error_code same_error;
    if (std::filesystem::equivalent(input_path, kcf_path, same_error)) {
        throw std::runtime_error("the output file is the input file: " + kcf_path);
    }
    if (*kind != dm_columnar_kind::arrow)
        return import_duckdb(*kind, input_path, kcf_path, options);
    const std::filesystem::path script(options.reader_script);
    if (options.reader_script.empty() || !std::filesystem::exists(script)) {
        throw std::runtime_error("the Arrow IPC reader is missing (" + options.reader_script + ")");
    }
    const std::filesystem::path modules = script.parent_path() / "node_modules";
    if (!std::filesystem::exists(modules / "apache-arrow")) {
        throw std::runtime_error("the Arrow IPC reader's packages are not installed in " +
                                 script.parent_path().string() +
                                 " (bash scripts/setup-kcf-reader.sh installs them)");
    }

    // args[0] repeats the program and is left out again at child.start. A forced type becomes an
    // argument such as price=real.
    std::vector<std::string> args = {options.node, options.reader_script, "arrow", input_path};
    for (const auto& [name, type] : options.forced_types)
        args.push_back(name + "=" + type_word(type));
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in this process, where a
    // stray write end would hold back the end of the stream.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // A larger pipe means fewer switches between the two processes; the default is kept when the
    // system refuses.
    ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    fd_holder read_end{pipe_fds[0]};
    fd_holder write_end{pipe_fds[1]};
    // The reader's messages go to an unnamed temporary file, read once it has ended: a pipe
    // would have to be drained alongside the data.
    fd_holder messages{::open(std::filesystem::temp_directory_path().c_str(),
                              O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (messages.fd < 0) {
        throw std::runtime_error(std::string("cannot make a temporary file: ") +
                                 std::strerror(errno));
    }
    platform::dm_process child;
    platform::dm_process::options spawn;
    spawn.stdin_path = "/dev/null";
    spawn.stdout_fd = write_end.fd;
    spawn.stderr_fd = messages.fd;
    int spawn_error = 0;
    if (!child.start(options.node, std::vector<std::string>(args.begin() + 1, args.end()), spawn,
                     spawn_error)) {
        throw std::runtime_error(
            "cannot start " + options.node +
            " (Node.js, which reads Arrow IPC files): " + std::strerror(spawn_error));
    }
    // If the parent kept its own write end, the pipe would stay open after the child ends, and
    // read would block instead of returning 0.
    write_end.reset();

    const dm_typed_stream_read read = [&](char* buffer, size_t n) -> size_t {
        for (;;) {
            const ssize_t got = ::read(read_end.fd, buffer, n);
            // 0 marks the end of the stream and is passed on; a read interrupted by a signal is
            // tried again.
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) {
                throw std::runtime_error(std::string("cannot read the reader's output: ") +
                                         std::strerror(errno));
            }
        }
    };
    dm_typed_stream_result result;
    const auto stop_reader = [&] {
        // Closed first, so that a child blocked on a full pipe fails its write instead of holding
        // up the wait.
        read_end.reset();
        child.send_signal(SIGTERM);
        return wait_child(child);
    };
    try {
        result = import_typed_stream(read, kcf_path, options.writing);
    } catch (const dm_typed_stream_error& e) {
        // A stream that broke off: the reader's own message names the cause.
        const bool cut_short = std::string_view(e.what()) == "the stream ends early";
        const int code = stop_reader();
        const std::string message = read_all(messages.fd);
        // The child's text replaces the stream error only when all three hold. A malformed stream,
        // or a child that left no message, keeps the stream error.
        if (cut_short && code != 0 && !message.empty()) throw std::runtime_error(message);
        throw;
    } catch (...) {
        // Errors of the writer or of the pipe land here, perhaps with the child still running.
        stop_reader();
        throw;
    }
    read_end.reset();
    const int code = wait_child(child);
    // A complete stream does not count if the child then fails: the finished column file is
    // removed. A child killed by signal 9 without a message is reported with exit code 128 + 9 =
    // 137.
    if (code != 0) {
        std::error_code ignored;
        std::filesystem::remove(kcf_path, ignored);
        const std::string message = read_all(messages.fd);
        throw std::runtime_error(
            message.empty() ? "the reader failed with exit code " + std::to_string(code) : message);
    }
    return result;
}

}  // namespace qel::dm::kcf
