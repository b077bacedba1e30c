// save_derived_table / save_derived_table_with_index: make a volatile table a registered table.
//
// Each call writes the table as a new column file named by a fresh UUID in the folder of the
// table data URL (dm_server_state): url = table data URL + "/" + file id + ".kcf", written at
// url_to_path(url). It then registers the url as a derived table (datasource type 10, not
// external), with the index array when given, recording the session of the request that made it
// (none when session_id is empty), and hands back the url and the new table id (a different
// UUID). A file whose write fails is left on disk and not registered.
//
// remove_derived_table_files(urls): deletes the files of derived tables whose records are gone
// (see dm_persistent_data_manager::delete_session_derived_tables). Only regular files named
// "<name>.kcf" directly in the current table data folder are deleted; anything else, and every
// failure, is logged at error level and left alone (never raised). Returns how many were removed.
//
// Failures: the writer's (dm_kcf_file_writer), the store's (dm_persistent_data_manager), and
// DM_SYS_FAILED_CREATING_FILE "no table_data_url" before the server has set the folder.
//
// Thread safety: any thread may call; the store serialises its own access.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::processor {

void save_derived_table(const volatile_data::dm_volatile_table& table,
                        const std::string& session_id, std::string& url, std::string& table_id);

// index_array: the source row of each row of the table (see dm_ref_table).
void save_derived_table_with_index(const volatile_data::dm_volatile_table& table,
                                   const std::vector<size_t>& index_array,
                                   const std::string& session_id, std::string& url,
                                   std::string& table_id);

size_t remove_derived_table_files(const std::vector<std::string>& urls);

}  // namespace qel::dm::processor
