/*
 * Runs the server binary as a child process on a generated initialization document and gives tests
 * the means to talk to it and read its log. The constructor fills in the document, lets the test
 * edit it and writes it to the temporary folder; start() then spawns the process and probes the
 * port. When a bind failed because a port was taken, start() rewrites the document and tries
 * again. The log files on disk are the only view into the running process, so both the retry
 * decision and wait_for_log() rest on counting texts in them. The free functions build requests
 * and sort read results into reply, closed and timed out.
 */
#include "support/dm_test_server.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/server/dm_log_setup.h"

namespace qel::dm::test {

namespace {

// A file that cannot be opened reads as an empty string, so the log can be searched before the
// server has written one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

std::uint16_t free_loopback_port() {
    std::string failed;
    // Port 0 lets the system choose a free port, which local_port() then reads back. The listener
    // must be closed before returning, or the server could not bind the same port.
    platform::socket_handle s = platform::open_listener("127.0.0.1", 0, 1, failed);
    if (s == platform::invalid_socket) return 0;
    const std::uint16_t port = platform::local_port(s);
    platform::close_socket(s);
    return port;
}

std::string sqlite_integrity_check(const std::string& database) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        char* error = nullptr;
        sqlite3_exec(
            db, "pragma integrity_check",
            [](void* out, int columns, char** values, char**) {
                // Called once per result row; rows are appended without a separator, and a null
                // value shows as "null".
                for (int i = 0; i < columns; ++i)
                    *static_cast<std::string*>(out) += values[i] ? values[i] : "null";
                // Zero tells SQLite to go on with the next row; another value would abort the
                // query.
                return 0;
            },
            &result, &error);
        if (error) {
            result += error;
            sqlite3_free(error);
        }
    } else {
        result = "cannot open " + database;
    }
    // SQLite may hand out a handle even when opening failed, so it is closed on both paths;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return result;
}

// The parent of the repository folder: "/tmp/a/repository" gives "/tmp/a". The key's spelling must
// match the one the constructor writes.
std::string folder_of(const Json::Value& ini) {
    return std::filesystem::path(ini["repository"]["persisitent_data_url"].asString())
        .parent_path()
        .string();
}

void make_master(Json::Value& ini, int workers, const std::string& program,
                 const std::string& worker_log_level) {
    const std::string folder = folder_of(ini);
    // Copied before the master's settings go in, so the workers keep the original
    // request_parallel_max_num and get no pipe or program entries from below.
    Json::Value worker = ini;
    worker.removeMember("port");
    worker["server_mode"] = "worker";
    worker["log"]["file_url"] = folder + "/worker";
    worker["log"]["level"] = worker_log_level;
    // The temporary stream closes at the end of the statement, so the workers' file is complete on
    // disk here, while the master's settings are so far changed only in memory.
    std::ofstream(folder + "/worker.ini.json") << worker.toStyledString();
    ini["server_mode"] = "master";
    ini["request_parallel_max_num"] = workers;
    ini["worker"]["pipe_name"] = folder + "/pipe";
    ini["worker"]["worker_execfile_path_url"] = program.empty() ? DM_SERVER_BINARY : program;
    ini["worker"]["worker_initfile_path_url"] = folder + "/worker.ini.json";
}

dm_test_server::dm_test_server(const std::function<void(Json::Value&)>& edit) {
    port_ = free_loopback_port();
    std::filesystem::create_directories(dir_.path() / "repository");
    std::filesystem::create_directories(dir_.path() / "tables");
    log_url_ = dir_.file("dm_server");
    Json::Value ini(Json::objectValue);
    ini["server_mode"] = "standalone";
    ini["server_id"] = "dm_test_server";
    ini["port"] = port_;
    ini["bind_address"] = "127.0.0.1";
    ini["request_parallel_max_num"] = 4;
    ini["repository"]["persisitent_data_url"] = dir_.file("repository");
    ini["repository"]["table_data_url"] = dir_.file("tables");
    ini["log"]["level"] = "debug";
    ini["log"]["file_url"] = log_url_;
    // Runs after the defaults are set and the folders exist, so an edit can override any default
    // and write files beside the repository, as make_master() does.
    if (edit) edit(ini);
    // A port the test chose stays; only the one picked here may be replaced (start()).
    port_picked_ = ini["port"].isUInt() && ini["port"].asUInt() == port_;
    ini_ = ini;
    init_file_ = dir_.write("dm_server.ini.json", compact(ini));
}

dm_test_server::~dm_test_server() {
    // Stops the process before the members are destroyed, so the folder is not removed under a
    // running server.
    process_.kill();
}

bool dm_test_server::spawn() {
    platform::dm_process::options opts;
    opts.stdout_path = dir_.file("stdout.txt");
    opts.stderr_path = dir_.file("stderr.txt");
    int error = 0;
    return process_.start(DM_SERVER_BINARY, {"-i", init_file_}, opts, error);
}

bool dm_test_server::start(std::chrono::milliseconds timeout) {
    // The port picked was free a moment ago, but another process may take it before the server
    // binds it (a connection of a test running beside this one takes its local port from the same
    // range): the server then logs the failed bind and ends. It starts again on another port.
    // The same for the HTTP port of the initialization document.
    const char* const port_taken = "fail to bind(): error=98";
    // Does not contain the text above, so a failed HTTP bind is not counted as one of the main
    // port.
    const char* const http_port_taken = "fail to bind() for http_port: error=98";
    for (int attempt = 0;; ++attempt) {
        // The log outlives a restart, so only an increase shows that this attempt failed to bind.
        // After one failure the count is 1, and the second attempt must bring it to 2.
        const std::size_t taken_before = count_in_log(port_taken);
        const std::size_t http_taken_before = count_in_log(http_port_taken);
        if (!spawn()) return false;
        if (wait_listening(timeout)) return true;
        // Gives up after the fifth attempt, or when the process still runs: then the time-out
        // passed, and a second server must not be started beside it.
        if (attempt == 4 || process_.running()) return false;
        const bool main_taken = port_picked_ && count_in_log(port_taken) > taken_before;
        const bool http_taken =
            ini_.isMember("http_port") && count_in_log(http_port_taken) > http_taken_before;
        if (!main_taken && !http_taken) return false;
        if (main_taken) {
            port_ = free_loopback_port();
            ini_["port"] = port_;
        }
        if (http_taken) ini_["http_port"] = free_loopback_port();
        init_file_ = dir_.write("dm_server.ini.json", compact(ini_));
    }
}

std::uint16_t dm_test_server::http_port() const {
    return static_cast<std::uint16_t>(ini_["http_port"].asUInt());
}

bool dm_test_server::wait_listening(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A new client for each try; it is dropped at once, so the server sees a short connection
        // without a request.
        client::dm_wire_client probe;
        if (probe.connect("127.0.0.1", port_)) return true;
        // A zero wait only polls: a value means the process has ended, and waiting out the
        // time-out would be pointless.
        if (process_.wait_for(0ms).has_value()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<int> dm_test_server::wait_exit(std::chrono::milliseconds timeout) {
    return process_.wait_for(timeout);
}

std::string dm_test_server::stdout_text() const {
    return slurp(dir_.file("stdout.txt"));
}
std::string dm_test_server::stderr_text() const {
    return slurp(dir_.file("stderr.txt"));
}

std::string dm_test_server::log_file_path() const {
    return server::log_file_path_for_today(log_url_);
}

std::vector<std::string> dm_test_server::log_file_paths() const {
    // The day's file, then the files it rotated into ("_1", "_2", ...), in order.
    const std::string first = log_file_path();
    std::vector<std::string> paths{first};
    // With a first file "a.log" the stem is "a" and the next names are "a_1.log" and "a_2.log".
    // The loop ends at the first missing number.
    const std::string stem = first.ends_with(".log") ? first.substr(0, first.size() - 4) : first;
    for (unsigned index = 1;; ++index) {
        std::string next = stem + "_" + std::to_string(index) + ".log";
        if (!std::filesystem::exists(next)) break;
        paths.push_back(std::move(next));
    }
    return paths;
}

std::string dm_test_server::log_text() const {
    std::string text;
    for (const std::string& path : log_file_paths()) text += slurp(path);
    return text;
}

std::size_t dm_test_server::count_in_log(const std::string& needle) const {
    std::size_t count = 0;
    for (const std::string& path : log_file_paths()) {
        const std::string text = slurp(path);
        // Counts matches that do not overlap ("aa" occurs twice in "aaaa"), and each file
        // separately, so a text split over two files is not found. The needle must not be empty,
        // since the search advances by its length.
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size()))
            ++count;
    }
    return count;
}

bool dm_test_server::wait_for_log(const std::string& needle, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so even a zero time-out looks at the log once.
        if (count_in_log(needle) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A log of many rotated files is read less often.
        std::this_thread::sleep_for(20ms * log_file_paths().size());
    }
}

std::unique_ptr<client::dm_wire_client> dm_test_server::connect() const {
    auto c = std::make_unique<client::dm_wire_client>();
    c->connect("127.0.0.1", port_);
    return c;
}

std::string make_request(const std::string& request_type, const std::string& request_id,
                         const std::string& session_id, const std::string& param_json) {
    Json::Value request(Json::objectValue);
    request["request_type"] = request_type;
    request["request_id"] = request_id;
    request["session_id"] = session_id;
    // Parsed and embedded as a value, not as text; a param_json that does not parse becomes null.
    request["request_param"] = parse_json(param_json);
    return compact(request);
}

bool send(client::dm_wire_client& client, const std::string& request_json) {
    const Json::Value request = parse_json(request_json);
    // Text that is not an object with a string id is still sent, unchanged, so tests can send
    // malformed requests too.
    if (request.isObject() && request["request_id"].isString())
        client.expect_request_id(request["request_id"].asString());
    return client.send_request(request_json);
}

std::optional<client::dm_reply> next_reply(client::dm_wire_client& client,
                                           std::chrono::milliseconds timeout) {
    client::dm_reply reply;
    // A time-out, a closed connection and a read error all give an empty result.
    if (client.read_reply(reply, timeout) == client::dm_read_status::reply) return reply;
    return std::nullopt;
}

bool wait_closed(client::dm_wire_client& client, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Replies share one deadline: with 30 s in all and a reply after 12 s, the next read waits
        // at most 18 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        client::dm_reply reply;
        switch (client.read_reply(reply, left)) {
            case client::dm_read_status::closed:
            // A read error counts as closed.
            case client::dm_read_status::error:
                return true;
            case client::dm_read_status::timeout:
                return false;
            case client::dm_read_status::reply:
                break;
        }
    }
}

bool no_reply_within(client::dm_wire_client& client, std::chrono::milliseconds quiet) {
    client::dm_reply reply;
    // A reply, a closed connection or an error before the time-out makes this false.
    return client.read_reply(reply, quiet) == client::dm_read_status::timeout;
}

Json::Value parse_json(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return Json::Value();
    return value;
}

}  // namespace qel::dm::test
