/*
 * Writes a computed table as a new file in the table data folder, registers it in the persistent
 * store, and deletes such files again by url. The two save functions share write_derived_file and
 * differ only in whether an index array is registered too. The file is written before it is
 * registered, so an id is not handed out for a file still to be written. Removal touches files
 * only, not the registry.
 */
#include "qel/dm/processor/dm_save_derived_table.h"

#include <filesystem>
#include <system_error>

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_url.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::processor {

namespace {

// Writes the table as a new file in the table data folder and returns its url.
std::string write_derived_file(const volatile_data::dm_volatile_table& table) {
    const std::string folder = util::dm_server_state::get_table_data_url();
    if (folder.empty()) {
        // Without the folder the file would land at the root of the file system.
        util::raise_logged(util::DM_SYS_FAILED_CREATING_FILE,
                           "fail to save derived table: ", "no table_data_url");
    }
    // A new uuid for each file keeps saves from overwriting one another.
    // remove_derived_table_files accepts only this form of url, so the two must change together.
    const std::string url = folder + "/" + util::generate_uuid() + ".kcf";
    kcf::dm_kcf_file_writer().write(util::url_to_path(url), table);
    return url;
}

}  // namespace

void save_derived_table(const volatile_data::dm_volatile_table& table,
                        const std::string& session_id, std::string& url, std::string& table_id) {
    const std::string written = write_derived_file(table);
    std::string id;
    persistent::dm_persistent_data_manager::register_derived_table(written, session_id, id);
    // The outputs are set last: when writing or registering throws, url and table_id keep their
    // old values.
    url = written;
    table_id = id;
}

void save_derived_table_with_index(const volatile_data::dm_volatile_table& table,
                                   const std::vector<size_t>& index_array,
                                   const std::string& session_id, std::string& url,
                                   std::string& table_id) {
    // Entry i of index_array is the source row behind row i of table, so both must be in the same
    // order.
    const std::string written = write_derived_file(table);
    std::string id;
    persistent::dm_persistent_data_manager::register_derived_table_with_index(written, index_array,
                                                                              session_id, id);
    url = written;
    table_id = id;
}

// A url that is refused or cannot be removed is logged and skipped, so the result may be less than
// the number of urls.
size_t remove_derived_table_files(const std::vector<std::string>& urls) {
    namespace fs = std::filesystem;
    const std::string folder = util::dm_server_state::get_table_data_url();
    size_t removed = 0;
    for (const std::string& url : urls) {
        // Only what this server writes: "<folder>/<name>.kcf" with a plain name. A url of another
        // folder (the setting changed since) or of another form is not the server's to delete.
        const std::string prefix = folder + "/";
        // The prefix ends in a slash, so a folder whose name merely starts the same does not
        // match: for folder D, D/a.kcf gives a.kcf, but D2/a.kcf gives an empty name, refused
        // below.
        const std::string name =
            url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0
                ? url.substr(prefix.size())
                : std::string();
        // An empty folder is refused because the prefix would then be a lone slash, matching paths
        // anywhere. The length test must come before the suffix comparison, where size() - 4 would
        // wrap around for shorter names; it also refuses a bare .kcf.
        if (folder.empty() || name.size() <= 4 || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos || name == ".." ||
            name.compare(name.size() - 4, 4, ".kcf") != 0) {
            DM_LOG(error) << "derived table file left in place (not in table_data_url): " << url;
            continue;
        }
        std::error_code error;
        const fs::path path(util::url_to_path(url));
        // symlink_status does not follow links, so a symbolic link is refused here rather than
        // judged by its target. A file already gone is refused too.
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::is_regular_file(status)) {
            DM_LOG(error) << "fail to remove derived table file (not a regular file): " << url;
            continue;
        }
        // remove returns false without an error when the file vanished since the check above; that
        // is not counted as removed either.
        if (!fs::remove(path, error) || error) {
            DM_LOG(error) << "fail to remove derived table file: " << url << ": "
                          << error.message();
            continue;
        }
        DM_LOG(trace) << "derived table file removed: " << url;
        ++removed;
    }
    return removed;
}

}  // namespace qel::dm::processor
