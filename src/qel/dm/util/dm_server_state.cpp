/*
 * Keeps the server's settings in file-level variables under one lock and decides which table files
 * may be opened. Setters and getters copy values in and out under the lock, so no reference to
 * shared data leaves this code. The folder list is resolved once, when it is set, and then
 * replaced as a whole but never changed. table_file_path() takes a snapshot of the settings,
 * resolves the requested path and compares it with the folders without holding the lock.
 */
#include "qel/dm/util/dm_server_state.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_thread_lock.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::util {

namespace {

namespace fs = std::filesystem;

using folder_list = std::vector<fs::path>;

util::dm_mutex state_lock;
std::string server_id GUARDED_BY(state_lock);
std::string table_data_url GUARDED_BY(state_lock);
bool delete_derived_tables_with_session GUARDED_BY(state_lock) = false;
std::optional<uint64_t> sub_table_max_groups GUARDED_BY(state_lock);
// Shared, so that a check copies a pointer under the lock and touches the file system outside it.
std::shared_ptr<const folder_list> table_folders GUARDED_BY(state_lock);

// The path made absolute (from the current folder), with its links resolved and without a final
// separator; nullopt when it cannot be resolved.
std::optional<fs::path> resolved(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return std::nullopt;
    fs::path out = fs::weakly_canonical(absolute, error);
    if (error || out.empty()) return std::nullopt;
    // A path written with a final separator ends in an empty element: "/data/t/" becomes "/data/t"
    // here. Left in, that element would be compared with a file's name in lies_in() and never
    // match. The root "/" has no relative part and stays as it is.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// `file` lies strictly inside `folder` (both resolved), element by element.
bool lies_in(const fs::path& file, const fs::path& folder) {
    // With the folder "/data/t", "/data/t/a" matches "/", "data" and "t" and has "a" left over, so
    // it lies inside. "/data/t2/a" fails at "t2", which a comparison of plain text prefixes would
    // let pass, and "/data/t" itself has nothing left over.
    auto at = file.begin();
    for (const fs::path& element : folder) {
        if (at == file.end() || *at != element) return false;
        ++at;
    }
    return at != file.end();
}

[[noreturn]] void refuse_table_path(const std::string& path) {
    raise_logged(DM_RPC_URL_IS_INVALID,
                 "table file outside table_folders: ", "path=" + log_text(path));
}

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

void dm_server_state::set_sub_table_max_groups(std::optional<uint64_t> max_groups) {
    util::dm_mutex_scope guard(state_lock);
    sub_table_max_groups = max_groups;
}

std::optional<uint64_t> dm_server_state::get_sub_table_max_groups() {
    util::dm_mutex_scope guard(state_lock);
    return sub_table_max_groups;
}

void dm_server_state::set_table_folders(
    const std::optional<std::vector<std::string>>& folder_urls) {
    // Null means no restriction. An empty list is not null: it leaves the table data folder as the
    // one place files may come from.
    std::shared_ptr<const folder_list> folders;
    if (folder_urls) {
        auto list = std::make_shared<folder_list>();
        for (const std::string& url : *folder_urls) {
            std::optional<fs::path> folder = resolved(url_to_path(url));
            if (!folder) {
                // Raised before the shared pointer is touched, so a bad folder leaves the earlier
                // list in force.
                raise_logged(DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING, "",
                             "table_folders: cannot resolve folder=" + log_text(url));
            }
            list->push_back(std::move(*folder));
        }
        folders = std::move(list);
    }
    // Checks already running hold their own pointer to the old list, which is freed when the last
    // of them lets go.
    util::dm_mutex_scope guard(state_lock);
    table_folders = std::move(folders);
}

std::optional<std::vector<std::string>> dm_server_state::get_table_folders() {
    std::shared_ptr<const folder_list> folders;
    {
        util::dm_mutex_scope guard(state_lock);
        folders = table_folders;
    }
    if (!folders) return std::nullopt;
    std::vector<std::string> out;
    for (const fs::path& folder : *folders) out.push_back(folder.string());
    return out;
}

std::string dm_server_state::table_file_path(const std::string& url) {
    std::string path = url_to_path(url);
    std::shared_ptr<const folder_list> folders;
    std::string data_url;
    {
        // Both values are read under one hold of the lock, so a clear() running at the same time
        // is seen for both or for neither.
        util::dm_mutex_scope guard(state_lock);
        folders = table_folders;
        data_url = table_data_url;
    }
    if (!folders) return path;
    // Looked for in the path as written, because resolving folds ".." away. Whole elements are
    // compared, so a file named "a..b" is not refused here.
    for (const fs::path& element : fs::path(path)) {
        if (element == "..") refuse_table_path(path);
    }
    const std::optional<fs::path> file = resolved(path);
    if (!file) refuse_table_path(path);
    bool inside = false;
    for (const fs::path& folder : *folders) inside = inside || lies_in(*file, folder);
    if (!inside && !data_url.empty()) {
        // The derived tables' folder, as it resolves now.
        const std::optional<fs::path> data_folder = resolved(url_to_path(data_url));
        // A data folder that cannot be resolved counts as not containing the file, which ends in
        // the refusal below.
        inside = data_folder && lies_in(*file, *data_folder);
    }
    if (!inside) refuse_table_path(path);
    return file->string();
}

void dm_server_state::clear_server_id() {
    util::dm_mutex_scope guard(state_lock);
    server_id.clear();
}

// One hold of the lock covers all the values, so no reader sees a half-cleared state between two
// of them.
void dm_server_state::clear() {
    util::dm_mutex_scope guard(state_lock);
    server_id.clear();
    table_data_url.clear();
    delete_derived_tables_with_session = false;
    sub_table_max_groups.reset();
    table_folders.reset();
}

}  // namespace qel::dm::util
