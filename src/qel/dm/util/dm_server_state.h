// Process-wide facts set once at server start and read by requests: the server id (sent in every
// event as "data_manager_server_id") and the table data URL (the folder, as written in the
// initialization file, where derived column files go). Both are empty before start and after
// termination.
//
// Thread safety: all functions may be called from any thread; readers get copies, so a
// termination that clears the values never pulls a string from under a running request.
#pragma once

#include <string>

namespace qel::dm::util {

class dm_server_state {
  public:
    static void set_server_id(const std::string& id);
    static std::string get_server_id();
    static void set_table_data_url(const std::string& url);
    static std::string get_table_data_url();
    static void clear_server_id();
    static void clear();
};

}  // namespace qel::dm::util
