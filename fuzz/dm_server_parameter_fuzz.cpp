// Fuzz target for the initialization file: any text either loads or fails with a dm_exception;
// every question is then asked, and each either answers or raises a standard exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/dm/server/dm_server_parameter.h"
#include "qel/dm/util/dm_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    qel::dm::server::dm_server_parameter parameter;
    try {
        parameter.load_text(text);
    } catch (const qel::dm::util::dm_exception&) {
        return 0;
    }
    std::string value;
    int64_t number = 0;
    try {
        parameter.get_server_mode();
    } catch (const std::exception&) {
    }
    try {
        parameter.get_server_id(value);
    } catch (const std::exception&) {
    }
    try {
        parameter.get_port();
    } catch (const std::exception&) {
    }
    try {
        parameter.get_persistent_data_path();
    } catch (const std::exception&) {
    }
    try {
        parameter.get_table_data_url(value);
    } catch (const std::exception&) {
    }
    // The optional readers and defaults never raise.
    parameter.get_thread_parallel_max_num(number);
    parameter.get_python_script_url(value);
    parameter.get_worker_pipe_name(value);
    parameter.get_worker_execfile_path_url(value);
    parameter.get_worker_initfile_path_url(value);
    parameter.get_log_file_url(value);
    parameter.request_parallel_max_num();
    parameter.request_queue_max_size();
    parameter.request_max_size();
    parameter.send_timeout_ms();
    parameter.max_connections();
    parameter.request_queue_max_bytes();
    // The address and the limits are checked at start: a bad one raises, and the start ends.
    try {
        parameter.bind_address();
    } catch (const qel::dm::util::dm_exception&) {
    }
    try {
        parameter.check_limits();
    } catch (const qel::dm::util::dm_exception&) {
    }
    parameter.log_level();
    return 0;
}
