// dm_server_parameter: the initialization file of a server process and typed questions about it.
//
// load(url) reads the whole file (url_to_path applies; a UTF-8 byte-order mark is dropped) and
// parses it. Values are read when asked, not at load, so the caller's order of questions decides
// which fault of a file with several is reported first.
//
// Required values raise dm_exception:
//   DM_SYS_FAILED_READING_FILE "url=<url>"                    file cannot be opened
//   DM_JSON_EXPRESSION_IS_INVALID                             not JSON
//   DM_JSON_NO_REQUIRED_NODE                                  root (or a section) not an object
//   DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING with
//     "no server_mode in initfile", "unknown server_mode: mode=<value>",
//     "no server_id in initfile", "no port in initfile", "no <key> in initfile",
//     "no <section> in initfile", "no <key> in initialize parameter"
//   DM_JSON_NO_REQUIRED_STRING "key=<key>"                    a required string of another kind
//   jsoncpp's conversion error                                a required integer of another kind
// Optional readers swallow every exception: a key present with the wrong kind counts as absent;
// on absence they return false and leave the value untouched (the log readers empty it first).
//
// Keys: "server_mode", "server_id", "port", "thread_parallel_max_num",
// "request_parallel_max_num", "request_queue_max_size", "request_max_size", "send_timeout_ms",
// "max_connections", "request_queue_max_bytes", "client_output_max_bytes",
// "worker_answer_timeout_ms", "request_time_budget_ms", "bind_address",
// "repository"."persisitent_data_url" (sic),
// "repository"."table_data_url", "python"."script_url", "worker"."pipe_name",
// "worker"."worker_execfile_path_url", "worker"."worker_initfile_path_url", "log"."level",
// "log"."file_url", "table_folders", "derived_tables_max_bytes", "sub_table_max_groups",
// "response_max_size". Other keys are ignored.
//
// Thread safety: none; one owner (run, or the server object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::server {

inline constexpr int32_t server_mode_standalone = 1;
inline constexpr int32_t server_mode_master = 2;
inline constexpr int32_t server_mode_worker = 3;

inline constexpr int64_t default_request_parallel_max_num_master = 10;
inline constexpr int64_t default_request_queue_max_size = 1000;
inline constexpr int64_t default_request_max_size = 268435456;
inline constexpr int64_t default_send_timeout_ms = 10000;
inline constexpr int64_t default_max_connections = 1000;
inline constexpr int64_t default_request_queue_max_bytes = int64_t{1} << 30;  // 1 GiB
inline constexpr int64_t default_client_output_max_bytes = int64_t{1} << 30;  // 1 GiB
inline constexpr const char* default_bind_address = "127.0.0.1";
inline constexpr const char* default_log_level = "info";
inline constexpr const char* persistent_data_file_name = "persistent_data.db";

class dm_server_parameter {
  public:
    dm_server_parameter();
    virtual ~dm_server_parameter();
    dm_server_parameter(const dm_server_parameter&) = delete;
    dm_server_parameter& operator=(const dm_server_parameter&) = delete;

    void load(const std::string& url);
    // As load, over text already read (the byte-order mark must already be gone).
    void load_text(const std::string& text);

    // 1 standalone, 2 master, 3 worker; cached after the first successful call.
    int32_t get_server_mode();
    void get_server_id(std::string& out);
    // The low 16 bits of "port".
    uint16_t get_port();
    // `section` null: top-level `key`.
    void get_string(const char* section, const char* key, std::string& out);
    int64_t get_int(const char* key);

    // Required repository values. The database file is url_to_path(persisitent_data_url) + "/" +
    // "persistent_data.db", with no separator clean-up.
    void get_persistent_data_url(std::string& out);
    std::string get_persistent_data_path();
    void get_table_data_url(std::string& out);

    // Optional readers: true and the value, or false and the value untouched.
    bool get_thread_parallel_max_num(int64_t& out);
    bool get_request_parallel_max_num(int64_t& out);
    bool get_request_queue_max_size(int64_t& out);
    bool get_request_max_size(int64_t& out);
    bool get_bind_address(std::string& out);
    bool get_python_script_url(std::string& out);
    bool get_worker_pipe_name(std::string& out);
    bool get_worker_execfile_path_url(std::string& out);
    bool get_worker_initfile_path_url(std::string& out);
    // These two empty `out` first.
    bool get_log_level(std::string& out);
    bool get_log_file_url(std::string& out);

    // Values with their defaults applied.
    // "request_parallel_max_num": master 10; standalone and worker: the number of hardware
    // threads, at least 1 (a limit of 0 would let no request run).
    int64_t request_parallel_max_num();
    int64_t request_queue_max_size();  // 1000
    int64_t request_max_size();        // 268435456 bytes
    int64_t send_timeout_ms();         // "send_timeout_ms": 10000
    int64_t max_connections();         // "max_connections": 1000
    // "request_queue_max_bytes": request text bytes one client may have queued, 1 GiB.
    int64_t request_queue_max_bytes();
    // "client_output_max_bytes": bytes of answers and events that may wait for one client behind
    // the frame being written, 1 GiB (a frame that finds none waiting is queued whatever its
    // size; see dm_client_handler).
    int64_t client_output_max_bytes();
    // "row_list_cache_max_bytes": bytes of computed row lists kept in memory between requests
    // (0 keeps none and stores each list in the store instead); false when absent (the server
    // then takes an eighth of the memory available at start).
    bool row_list_cache_max_bytes(int64_t& out);
    // "column_copy_cache_max_bytes": bytes of contiguous column copies of large column files kept
    // in memory between requests (0 keeps none); false when absent (the server then takes an
    // eighth of the memory available at start).
    bool column_copy_cache_max_bytes(int64_t& out);
    // "brush_index_max_bytes": bytes of brush indexes kept in memory between requests (0 keeps
    // none: every brush step builds its index); false when absent (the server then takes 256 MiB,
    // or a sixty-fourth of the memory available at start when that is less).
    bool brush_index_max_bytes(int64_t& out);
    // "derived_tables_max_bytes": the most bytes of derived table files in the table data folder
    // (0: none may be written); false when absent (no limit).
    bool derived_tables_max_bytes(int64_t& out);
    // "sub_table_max_groups": the most groups of one split by key; false when absent (no limit).
    bool sub_table_max_groups(int64_t& out);
    // "response_max_size": the most bytes of one response text (the JSON an answer frame
    // carries, before base64); false when absent (no limit).
    bool response_max_size(int64_t& out);
    // "worker_answer_timeout_ms": how long a master waits for a worker's answer to a request
    // before it gives the worker up; false when absent (no limit).
    bool worker_answer_timeout_ms(int64_t& out);
    // "request_time_budget_ms": how long one request may run before it is stopped; false when
    // absent (no limit).
    bool request_time_budget_ms(int64_t& out);

    // Refuses limits a server cannot run with: a present integer outside its range raises
    // DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING "<key> must be from <min> to <max>: <value>".
    // Ranges: request_parallel_max_num 1-1024, thread_parallel_max_num 0-1024 (0: one thread per
    // processor), request_queue_max_size 1-1000000,
    // request_max_size 1-4294967296, request_queue_max_bytes request_max_size-1099511627776,
    // send_timeout_ms 1-3600000, max_connections 1-1000000, client_output_max_bytes
    // 1-1099511627776, row_list_cache_max_bytes and column_copy_cache_max_bytes
    // 0-17592186044416, derived_tables_max_bytes 0-1125899906842624, sub_table_max_groups
    // 1-2147483647, worker_answer_timeout_ms and request_time_budget_ms 1-86400000,
    // response_max_size 1024-1099511627776. (Keys of another kind count as absent, as for the
    // optional readers.)
    void check_limits();
    // "bind_address": absent or empty "127.0.0.1" (loopback); "0.0.0.0" every interface. Another
    // kind than a text raises DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING.
    std::string bind_address();
    std::string log_level();  // "info"

    // Browser access (all optional). "http_port": 1-65535, absent 0 (nothing listens).
    // "http_root_url": the front end's folder, as a path; when absent, the front end that comes
    // with the server (bundled_front_end_folder(), "" when none is found: no files served).
    // "http_allowed_origins": origins besides the server's own allowed to open a WebSocket
    // (empty when absent). Another kind or range raises
    // DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING.
    uint16_t http_port();
    std::string http_root_path();
    std::vector<std::string> http_allowed_origins();

    // "table_folders": the folders (urls or paths) whose files clients may have the server open as
    // tables, besides "table_data_url" (util::dm_server_state::table_file_path); nullopt when
    // absent: any file. Another kind than a list of non-empty texts raises
    // DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING "table_folders must be a list of folders".
    std::optional<std::vector<std::string>> table_folders();

    // The parsed document, for readers of keys this class does not name.
    util::dm_assoc_data& document() { return document_; }

    // "delete_derived_tables_with_session": true only when the key is the JSON value true;
    // absent or of another kind, false.
    bool delete_derived_tables_with_session();

  private:
    bool read_optional_string(const char* section, const char* key, std::string& out);
    bool read_optional_int(const char* key, int64_t& out);

    int32_t server_mode_ = 0;
    util::dm_assoc_data document_;
};

// The standalone default of "request_parallel_max_num": hardware threads, at least 1.
int64_t default_request_parallel_max_num_standalone();

}  // namespace qel::dm::server
