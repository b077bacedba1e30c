// Process-wide facts set once at server start and read by requests: the server id (sent in every
// event as "data_manager_server_id"), the table data URL (the folder, as written in the
// initialization file, where derived column files go) and whether "delete_session" also removes
// the derived tables its session made ("delete_derived_tables_with_session"). The texts are empty
// and the switch is off before start and after termination.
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
    static void set_delete_derived_tables_with_session(bool on);
    static bool get_delete_derived_tables_with_session();
    static void clear_server_id();
    static void clear();
};

}  // namespace qel::dm::util
