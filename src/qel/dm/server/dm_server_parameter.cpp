/*
 * Holds the parsed initialization file and answers questions about it. Loading only parses; values
 * are looked up in the document at each call, apart from the server mode, which is cached after
 * the first successful read. Required settings raise an initialization error when absent. Optional
 * ones go through two helpers that turn an exception into false and leave the caller's variable
 * alone, which is how the getters with defaults work. Ranges of most numeric limits are tested
 * separately by check_limits, so the plain getters return such values unchecked.
 */
#include "qel/dm/server/dm_server_parameter.h"

#include <algorithm>
#include <thread>

#include "qel/dm/server/dm_http_files.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_file_util.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::server {

namespace {

// Being noreturn, it can end a branch in the getters below without a return statement or a dummy
// value after it.
[[noreturn]] void raise_initialization(const std::string& message) {
    throw util::dm_exception(util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING, message);
}

}  // namespace

// The standard library may report 0 when the processor count is unknown; the lower bound of 1
// keeps at least one request thread.
int64_t default_request_parallel_max_num_standalone() {
    return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
}

dm_server_parameter::dm_server_parameter() = default;
dm_server_parameter::~dm_server_parameter() = default;

void dm_server_parameter::load(const std::string& url) {
    std::string text;
    util::read_whole_file(url, text);
    load_text(text);
}

// The cached mode is cleared before parsing, so a second load cannot answer with the mode of the
// earlier document, even when the new text fails to parse.
void dm_server_parameter::load_text(const std::string& text) {
    server_mode_ = 0;
    document_.parse(text);
}

// A cached value of 0 means the mode has not been determined yet. The comparison is exact, so
// "Master" raises as unknown; after a failure the cache stays 0 and the next call reads the
// document again.
int32_t dm_server_parameter::get_server_mode() {
    if (server_mode_ != 0) return server_mode_;
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("server_mode")) raise_initialization("no server_mode in initfile");
    const std::string mode = root->get_string("server_mode");
    if (mode == "standalone") {
        server_mode_ = server_mode_standalone;
    } else if (mode == "master") {
        server_mode_ = server_mode_master;
    } else if (mode == "worker") {
        server_mode_ = server_mode_worker;
    } else {
        raise_initialization("unknown server_mode: mode=" + mode);
    }
    return server_mode_;
}

void dm_server_parameter::get_server_id(std::string& out) {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("server_id")) raise_initialization("no server_id in initfile");
    root->get_string("server_id", out);
}

uint16_t dm_server_parameter::get_port() {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("port")) raise_initialization("no port in initfile");
    return static_cast<uint16_t>(root->get_int("port") & 0xFFFF);
}

// A null section looks the key up at the top level of the document; otherwise the section must
// exist and hold the key. Either absence raises, and read_optional_string relies on that exception
// to report a missing value.
void dm_server_parameter::get_string(const char* section, const char* key, std::string& out) {
    util::dm_assoc_node* root = document_.get_root();
    if (section != nullptr) {
        if (!root->has_key(section))
            raise_initialization(std::string("no ") + section + " in initfile");
        util::dm_assoc_node* node = root->get_node(section);
        if (!node->has_key(key)) {
            raise_initialization(std::string("no ") + key + " in initialize parameter");
        }
        node->get_string(key, out);
        return;
    }
    if (!root->has_key(key)) raise_initialization(std::string("no ") + key + " in initfile");
    root->get_string(key, out);
}

int64_t dm_server_parameter::get_int(const char* key) {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key(key)) raise_initialization(std::string("no ") + key + " in initfile");
    return root->get_int(key);
}

void dm_server_parameter::get_persistent_data_url(std::string& out) {
    // The key is matched exactly as spelled here, so initialization files have to use this same
    // spelling.
    get_string("repository", "persisitent_data_url", out);
}

// The setting names a folder, not the store itself: its URL is turned into a path and the fixed
// file name is appended after a slash.
std::string dm_server_parameter::get_persistent_data_path() {
    std::string url;
    get_persistent_data_url(url);
    return util::url_to_path(url) + "/" + persistent_data_file_name;
}

void dm_server_parameter::get_table_data_url(std::string& out) {
    get_string("repository", "table_data_url", out);
}

// The text is read into a local first and moved out only on success, so a failure partway cannot
// disturb what the caller already holds.
bool dm_server_parameter::read_optional_string(const char* section, const char* key,
                                               std::string& out) {
    try {
        std::string value;
        get_string(section, key, value);
        out = std::move(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The assignment happens only after get_int has returned. Callers depend on this: they preset a
// default, ignore the result, and still hold the default when the key is absent.
bool dm_server_parameter::read_optional_int(const char* key, int64_t& out) {
    try {
        out = get_int(key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool dm_server_parameter::get_thread_parallel_max_num(int64_t& out) {
    return read_optional_int("thread_parallel_max_num", out);
}

bool dm_server_parameter::get_request_parallel_max_num(int64_t& out) {
    return read_optional_int("request_parallel_max_num", out);
}

bool dm_server_parameter::get_request_queue_max_size(int64_t& out) {
    return read_optional_int("request_queue_max_size", out);
}

bool dm_server_parameter::get_request_max_size(int64_t& out) {
    return read_optional_int("request_max_size", out);
}

bool dm_server_parameter::get_bind_address(std::string& out) {
    return read_optional_string(nullptr, "bind_address", out);
}

bool dm_server_parameter::get_python_script_url(std::string& out) {
    return read_optional_string("python", "script_url", out);
}

bool dm_server_parameter::get_worker_pipe_name(std::string& out) {
    return read_optional_string("worker", "pipe_name", out);
}

bool dm_server_parameter::get_worker_execfile_path_url(std::string& out) {
    return read_optional_string("worker", "worker_execfile_path_url", out);
}

bool dm_server_parameter::get_worker_initfile_path_url(std::string& out) {
    return read_optional_string("worker", "worker_initfile_path_url", out);
}

// Unlike the other optional getters, the two log getters empty the output first, so a false result
// leaves an empty text and not the caller's earlier value. A caller that wants a default must set
// it after the call, as log_level does.
bool dm_server_parameter::get_log_level(std::string& out) {
    out.clear();
    return read_optional_string("log", "level", out);
}

bool dm_server_parameter::get_log_file_url(std::string& out) {
    out.clear();
    return read_optional_string("log", "file_url", out);
}

// An explicit setting wins. Otherwise the default depends on the mode: a master has its own
// constant, while a standalone server, a worker and a document whose mode cannot be read all get
// the processor-based count.
int64_t dm_server_parameter::request_parallel_max_num() {
    int64_t value = 0;
    if (get_request_parallel_max_num(value)) return value;
    int32_t mode = 0;
    try {
        mode = get_server_mode();
    } catch (const std::exception&) {
        mode = 0;
    }
    return mode == server_mode_master ? default_request_parallel_max_num_master
                                      : default_request_parallel_max_num_standalone();
}

// The result of the optional read is ignored on purpose: when the key is missing, the value keeps
// its preset default. The following getters with a default work the same way.
int64_t dm_server_parameter::request_queue_max_size() {
    int64_t value = default_request_queue_max_size;
    get_request_queue_max_size(value);
    return value;
}

int64_t dm_server_parameter::request_max_size() {
    int64_t value = default_request_max_size;
    get_request_max_size(value);
    return value;
}

int64_t dm_server_parameter::send_timeout_ms() {
    int64_t value = default_send_timeout_ms;
    read_optional_int("send_timeout_ms", value);
    return value;
}

int64_t dm_server_parameter::max_connections() {
    int64_t value = default_max_connections;
    read_optional_int("max_connections", value);
    return value;
}

int64_t dm_server_parameter::request_queue_max_bytes() {
    int64_t value = default_request_queue_max_bytes;
    read_optional_int("request_queue_max_bytes", value);
    return value;
}

int64_t dm_server_parameter::client_output_max_bytes() {
    int64_t value = default_client_output_max_bytes;
    read_optional_int("client_output_max_bytes", value);
    return value;
}

// No default is supplied here, because it depends on the machine: on false, dm_server::start_up
// derives the size from the physical memory available at that moment. The brush index and column
// copy sizes follow the same pattern.
bool dm_server_parameter::row_list_cache_max_bytes(int64_t& out) {
    return read_optional_int("row_list_cache_max_bytes", out);
}

bool dm_server_parameter::brush_index_max_bytes(int64_t& out) {
    return read_optional_int("brush_index_max_bytes", out);
}

bool dm_server_parameter::column_copy_cache_max_bytes(int64_t& out) {
    return read_optional_int("column_copy_cache_max_bytes", out);
}

// False means that no limit was configured; start_up then passes std::nullopt on instead of a
// number. The group and response limits are handled alike.
bool dm_server_parameter::derived_tables_max_bytes(int64_t& out) {
    return read_optional_int("derived_tables_max_bytes", out);
}

bool dm_server_parameter::sub_table_max_groups(int64_t& out) {
    return read_optional_int("sub_table_max_groups", out);
}

bool dm_server_parameter::response_max_size(int64_t& out) {
    return read_optional_int("response_max_size", out);
}

bool dm_server_parameter::worker_answer_timeout_ms(int64_t& out) {
    return read_optional_int("worker_answer_timeout_ms", out);
}

bool dm_server_parameter::request_time_budget_ms(int64_t& out) {
    return read_optional_int("request_time_budget_ms", out);
}

// Raises at the first value outside its range, both ends included; for example "max_connections"
// of 0 gives "max_connections must be from 1 to 1000000: 0". Absent keys pass, since the getters
// fall back to their defaults. The getters do not repeat these tests, so code that converts or
// relies on the values needs this to have run first.
void dm_server_parameter::check_limits() {
    const auto check = [&](const char* key, int64_t low, int64_t high) {
        int64_t value = 0;
        if (!read_optional_int(key, value)) return;
        if (value < low || value > high) {
            raise_initialization(std::string(key) + " must be from " + std::to_string(low) +
                                 " to " + std::to_string(high) + ": " + std::to_string(value));
        }
    };
    check("request_parallel_max_num", 1, 1024);
    // 0 is one engine thread per processor; a count far beyond the processors only costs.
    check("thread_parallel_max_num", 0, 1024);
    check("request_queue_max_size", 1, 1000000);
    // The upper bound is 4 GiB. The shifted 1 must be 64 bits wide, because shifting a 32-bit int
    // by 32 is undefined.
    check("request_max_size", 1, int64_t{1} << 32);
    // A queue that cannot hold one request of the largest size would drop it every time.
    check("request_queue_max_bytes", request_max_size(), int64_t{1} << 40);
    // The check above looks only at a queue size written in the file. This one compares the
    // effective values, so it also catches a request_max_size raised above the default queue size
    // while "request_queue_max_bytes" is left out.
    if (request_queue_max_bytes() < request_max_size()) {
        raise_initialization("request_queue_max_bytes must not be less than request_max_size: " +
                             std::to_string(request_queue_max_bytes()) + " < " +
                             std::to_string(request_max_size()));
    }
    // The upper bound is one hour in milliseconds; the two worker and request times below may go
    // up to 86400000, which is one day.
    check("send_timeout_ms", 1, 3600000);
    check("max_connections", 1, 1000000);
    check("client_output_max_bytes", 1, int64_t{1} << 40);
    check("row_list_cache_max_bytes", 0, int64_t{1} << 44);
    check("column_copy_cache_max_bytes", 0, int64_t{1} << 44);
    check("brush_index_max_bytes", 0, int64_t{1} << 44);
    check("derived_tables_max_bytes", 0, int64_t{1} << 50);
    check("sub_table_max_groups", 1, 2147483647);
    check("worker_answer_timeout_ms", 1, 86400000);
    check("request_time_budget_ms", 1, 86400000);
    // Below a kilobyte even the answers of a session's first requests would not fit.
    check("response_max_size", 1024, int64_t{1} << 40);
}

// An absent key and an empty text both give the default address. A value of another kind raises,
// whereas get_bind_address merely reports whether a text could be read.
std::string dm_server_parameter::bind_address() {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("bind_address")) return default_bind_address;
    // A number or list here is a typing mistake: listening on some other address than meant
    // (or on every interface) must not follow from it.
    if (root->get_type("bind_address") != util::string_value) {
        raise_initialization("bind_address must be a text (an IPv4 address or host name)");
    }
    std::string value;
    root->get_string("bind_address", value);
    return value.empty() ? std::string(default_bind_address) : value;
}

std::string dm_server_parameter::log_level() {
    std::string value;
    if (!get_log_level(value)) value = default_log_level;
    return value;
}

// Returns 0 when no HTTP port is configured. A 0 written in the file is rejected, so the result 0
// has just that one meaning.
uint16_t dm_server_parameter::http_port() {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("http_port")) return 0;
    if (root->get_type("http_port") != util::int_value) {
        raise_initialization("http_port must be an integer from 1 to 65535");
    }
    const int64_t port = root->get_int("http_port");
    // The range is tested on the 64-bit value before the cast; otherwise 65616 would be narrowed
    // to 16 bits and come out as port 80.
    if (port < 1 || port > 65535) {
        raise_initialization("http_port must be from 1 to 65535: " + std::to_string(port));
    }
    return static_cast<uint16_t>(port);
}

std::string dm_server_parameter::http_root_path() {
    util::dm_assoc_node* root = document_.get_root();
    // Without a folder of its own the HTTP port serves the front end that comes with the server.
    if (!root->has_key("http_root_url")) return bundled_front_end_folder();
    if (root->get_type("http_root_url") != util::string_value) {
        raise_initialization("http_root_url must be a text (a folder)");
    }
    return util::url_to_path(root->get_string("http_root_url"));
}

// An absent key and an empty list give the same empty result. One entry that is not a text rejects
// the whole setting, so a partly read list is not returned.
std::vector<std::string> dm_server_parameter::http_allowed_origins() {
    std::vector<std::string> origins;
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("http_allowed_origins")) return origins;
    if (root->get_type("http_allowed_origins") != util::array_value) {
        raise_initialization("http_allowed_origins must be a list of texts");
    }
    util::dm_assoc_array* list = root->get_array("http_allowed_origins");
    for (uint32_t i = 0; i < list->size(); ++i) {
        if (list->get_type(i) != util::string_value) {
            raise_initialization("http_allowed_origins must be a list of texts");
        }
        origins.push_back(list->get_string(i));
    }
    return origins;
}

// Absent and empty differ here: without the key the result is std::nullopt, which start_up treats
// as no restriction on files, while an empty list comes back as a present but empty vector.
// Callers must keep the two apart.
std::optional<std::vector<std::string>> dm_server_parameter::table_folders() {
    util::dm_assoc_node* root = document_.get_root();
    if (!root->has_key("table_folders")) return std::nullopt;
    const char* wrong_kind = "table_folders must be a list of folders";
    if (root->get_type("table_folders") != util::array_value) raise_initialization(wrong_kind);
    util::dm_assoc_array* list = root->get_array("table_folders");
    std::vector<std::string> folders;
    for (uint32_t i = 0; i < list->size(); ++i) {
        if (list->get_type(i) != util::string_value) raise_initialization(wrong_kind);
        folders.push_back(list->get_string(i));
        if (folders.back().empty()) raise_initialization(wrong_kind);
    }
    return folders;
}

// Only a real boolean true turns this on; a text "true" or the number 1 counts as false and does
// not raise. The tests run in this order so that the type is asked only for an existing key and
// the value is read only when it is a boolean.
bool dm_server_parameter::delete_derived_tables_with_session() {
    const char* key = "delete_derived_tables_with_session";
    try {
        util::dm_assoc_node* root = document_.get_root();
        return root->has_key(key) && root->get_type(key) == util::bool_value && root->get_bool(key);
    } catch (const std::exception&) {
        return false;  // a value of no known kind (a large unsigned number) counts as absent
    }
}

}  // namespace qel::dm::server
