// Process-wide facts set once at server start and read by requests: the server id (sent in every
// event as "data_manager_server_id"), the table data URL (the folder, as written in the
// initialization file, where derived column files go) and whether "delete_session" also removes
// the derived tables its session made ("delete_derived_tables_with_session"). The texts are empty
// and the switch is off before start and after termination.
//
// Table folders ("table_folders" of the initialization file): when set, the only folders whose
// files a client may have the server open as tables, besides the table data folder. Every table
// file is opened through table_file_path(url), the one place that checks: it turns the url into a
// path (url_to_path) and, with folders set, refuses with DM_RPC_URL_IS_INVALID "path=<path>"
// (escaped) before anything is opened, when
//   - the path has a ".." element (so that what lies outside cannot be probed through it), or
//   - the path with its links resolved (std::filesystem::weakly_canonical) does not lie inside one
//     of the folders or the table data folder (their links resolved too).
// The refusal is the same whether or not such a file exists. An accepted path is returned resolved,
// and that is the file opened. (Whoever may change links inside the folders may still swap one in
// between the check and the opening.) Without folders every path is accepted unchanged.
//
// Thread safety: all functions may be called from any thread; readers get copies, so a
// termination that clears the values never pulls a string from under a running request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::dm::util {

class dm_server_state {
  public:
    static void set_server_id(const std::string& id);
    static std::string get_server_id();
    static void set_table_data_url(const std::string& url);
    static std::string get_table_data_url();
    static void set_delete_derived_tables_with_session(bool on);
    static bool get_delete_derived_tables_with_session();
    // "sub_table_max_groups": the most groups a split by key may make; nullopt: no limit.
    static void set_sub_table_max_groups(std::optional<uint64_t> max_groups);
    static std::optional<uint64_t> get_sub_table_max_groups();
    // Folder urls or paths, resolved here (relative ones from the current folder); nullopt: no
    // restriction. A folder that cannot be resolved raises
    // DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING "table_folders: cannot resolve folder=<url>".
    static void set_table_folders(const std::optional<std::vector<std::string>>& folder_urls);
    // The resolved folders (nullopt when there is no restriction).
    static std::optional<std::vector<std::string>> get_table_folders();
    static std::string table_file_path(const std::string& url);
    static void clear_server_id();
    static void clear();
};

}  // namespace qel::dm::util
