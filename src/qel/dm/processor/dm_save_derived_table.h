// save_derived_table / save_derived_table_with_index: make a volatile table a registered table.
//
// Each call writes the table as a new column file named by a fresh UUID in the folder of the
// table data URL (dm_server_state): url = table data URL + "/" + file id + ".kcf", at
// url_to_path(url). The file is written under a temporary name in the same folder (its final name
// + "." + the writing process's id + ".tmp"), synced, and renamed to its final name only when
// complete (the folder synced too), so a table file is whole or absent under its name. It then
// registers the url as a derived table (datasource type 10, not external), with the index array
// when given, recording the session of the request that made it (none when session_id is empty),
// and hands back the url and the new table id (a different UUID). A failed write removes the
// temporary file; a failed registration removes the file.
//
// Before writing, a table that would take the table data folder's bytes past the limit set with
// set_derived_tables_max_bytes is refused with DM_SYS_FAILED_CREATING_FILE
// "derived_tables_max_bytes=<limit> derived_tables_bytes=<in use> table_bytes=<this table>":
// the bytes in use are those of the folder's ".kcf" files, counted when asked (so the files of
// other processes sharing the folder count too), plus the tables this process is writing at that
// moment; table_bytes is the size the file will have. Processes writing at the same moment do
// not see each other's files being written.
//
// dm_derived_outputs: what one request makes (derived tables, proxies on them), undone when the
// request fails. While an object lives on a thread, the saves of that thread and note_proxy note
// what they make in it; destroyed without commit() it deletes the noted proxies (with their
// descendants), the tables' records and their files, so that a failed request leaves no trace.
// Undoing logs its own failures at error level and never raises. Scopes nest: a committed inner
// scope hands what it noted to the outer one.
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
#include <cstdint>
#include <optional>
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

// Deletes the temporary files of tables being written that writers which died left in the table
// data folder: those of process `writer`, or every one (also of the form "<name>.kcf.tmp") when
// none is given - only at a start, when no other process writes there. Failures are skipped.
// Returns how many were removed (logged at info level as "temporary table files removed: <n>").
size_t remove_temporary_table_files(std::optional<uint64_t> writer);

// nullopt: no limit (the default).
void set_derived_tables_max_bytes(std::optional<uint64_t> max_bytes);
std::optional<uint64_t> get_derived_tables_max_bytes();

class dm_derived_outputs {
  public:
    dm_derived_outputs();
    ~dm_derived_outputs();
    dm_derived_outputs(const dm_derived_outputs&) = delete;
    dm_derived_outputs& operator=(const dm_derived_outputs&) = delete;

    // Keeps what was made.
    void commit();

    // A proxy opened on a derived table of the current request (nothing without a scope).
    static void note_proxy(const std::string& proxy_id);
    static void note_table(const std::string& table_id, const std::string& url);

  private:
    void undo() noexcept;

    dm_derived_outputs* m_outer;
    bool m_committed = false;
    std::vector<std::string> m_proxy_ids;
    std::vector<std::string> m_table_ids;
    std::vector<std::string> m_urls;
};

}  // namespace qel::dm::processor
