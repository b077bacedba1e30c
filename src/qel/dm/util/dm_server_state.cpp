#include "qel/dm/util/dm_server_state.h"

#include <mutex>

namespace qel::dm::util {

namespace {

// Guarded by state_lock.
std::mutex state_lock;
std::string server_id;
std::string table_data_url;

}  // namespace

void dm_server_state::set_server_id(const std::string& id) {
    std::lock_guard<std::mutex> guard(state_lock);
    server_id = id;
}

std::string dm_server_state::get_server_id() {
    std::lock_guard<std::mutex> guard(state_lock);
    return server_id;
}

void dm_server_state::set_table_data_url(const std::string& url) {
    std::lock_guard<std::mutex> guard(state_lock);
    table_data_url = url;
}

std::string dm_server_state::get_table_data_url() {
    std::lock_guard<std::mutex> guard(state_lock);
    return table_data_url;
}

void dm_server_state::clear_server_id() {
    std::lock_guard<std::mutex> guard(state_lock);
    server_id.clear();
}

void dm_server_state::clear() {
    std::lock_guard<std::mutex> guard(state_lock);
    server_id.clear();
    table_data_url.clear();
}

}  // namespace qel::dm::util
