#include "qel/dm/util/dm_server_state.h"

#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::util {

namespace {

util::dm_mutex state_lock;
std::string server_id GUARDED_BY(state_lock);
std::string table_data_url GUARDED_BY(state_lock);
bool delete_derived_tables_with_session GUARDED_BY(state_lock) = false;

}  // namespace

void dm_server_state::set_server_id(const std::string& id) {
    util::dm_mutex_scope guard(state_lock);
    server_id = id;
}

std::string dm_server_state::get_server_id() {
    util::dm_mutex_scope guard(state_lock);
    return server_id;
}

void dm_server_state::set_table_data_url(const std::string& url) {
    util::dm_mutex_scope guard(state_lock);
    table_data_url = url;
}

std::string dm_server_state::get_table_data_url() {
    util::dm_mutex_scope guard(state_lock);
    return table_data_url;
}

void dm_server_state::set_delete_derived_tables_with_session(bool on) {
    util::dm_mutex_scope guard(state_lock);
    delete_derived_tables_with_session = on;
}

bool dm_server_state::get_delete_derived_tables_with_session() {
    util::dm_mutex_scope guard(state_lock);
    return delete_derived_tables_with_session;
}

void dm_server_state::clear_server_id() {
    util::dm_mutex_scope guard(state_lock);
    server_id.clear();
}

void dm_server_state::clear() {
    util::dm_mutex_scope guard(state_lock);
    server_id.clear();
    table_data_url.clear();
    delete_derived_tables_with_session = false;
}

}  // namespace qel::dm::util
