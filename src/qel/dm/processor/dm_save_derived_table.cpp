/*
 * Turns a volatile table into a registered file and takes it back when the request around it
 * fails. A save runs in a fixed order: reserve the bytes, write under a temporary name, rename,
 * register, and only then note the table in the thread's current dm_derived_outputs, so each step
 * has only the earlier ones to clean up after. The quota counters are shared by all threads under
 * one lock, while the chain of output scopes belongs to a single thread. The two removal functions
 * delete files by strict name checks, since the folder may hold other things.
 */
#include "qel/dm/processor/dm_save_derived_table.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_regular_file.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_thread_lock.h"
#include "qel/dm/util/dm_url.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::processor {

namespace {

using volatile_data::dm_volatile_column;

// A table being written is "<name>.kcf.<writer's process id>.tmp": what a writer that died left
// can be told from what a live one is writing.
std::string temporary_name_of(const std::string& path) {
    return path + "." + std::to_string(platform::current_process_id()) + ".tmp";
}

// The writer's process id when `name` is a temporary table file ("<x>.kcf.<pid>.tmp"); 0 for the
// form without an id ("<x>.kcf.tmp"); nothing for any other name.
std::optional<uint64_t> temporary_writer_of(const std::string& name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - 4);
    // "a.kcf.tmp" leaves the stem "a.kcf" and gives 0. The size test keeps a bare ".kcf.tmp" out;
    // it then fails the digits test below.
    if (stem.ends_with(".kcf") && stem.size() > 4) return 0;
    const std::string::size_type dot = stem.rfind('.');
    if (dot == std::string::npos || dot + 1 == stem.size()) return std::nullopt;
    const std::string digits = stem.substr(dot + 1);
    // Eighteen digits always fit in 64 bits, so stoull below cannot throw; the dot test above has
    // already ruled out an empty number. "a.kcf.12.tmp" gives the digits "12" and the table
    // "a.kcf", hence 12.
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::string table = stem.substr(0, dot);
    if (!table.ends_with(".kcf") || table.size() <= 4) return std::nullopt;
    return std::stoull(digits);
}

util::dm_mutex g_quota_lock;
std::optional<uint64_t> g_max_bytes GUARDED_BY(g_quota_lock);
uint64_t g_writing_bytes GUARDED_BY(g_quota_lock) = 0;  // tables being written now

// The innermost live scope of this thread, null when there is none; the outer ones are reached
// through m_outer.
thread_local dm_derived_outputs* t_outputs = nullptr;

// The bytes of the derived table files directly in the folder (not those being written).
uint64_t folder_bytes(const std::string& folder) {
    namespace fs = std::filesystem;
    uint64_t bytes = 0;
    std::error_code error;
    for (fs::directory_iterator it(util::url_to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Kept apart from the iterator's error, which ends the loop: a file that vanishes between
        // listing and sizing is merely left out of the sum.
        std::error_code status_error;
        if (!name.ends_with(".kcf") || !it->is_regular_file(status_error)) continue;
        const uintmax_t size = it->file_size(status_error);
        if (!status_error) bytes += size;
    }
    return bytes;
}

// Holds a table's bytes against the limit while it is written.
class quota_reservation {
  public:
    quota_reservation(const std::string& folder, uint64_t table_bytes) {
        // Held over the folder scan and the addition below, so two threads cannot both claim the
        // same room. With a limit of 100 and 60 in use, the first of two 30-byte tables raises the
        // use to 90 and the second is refused.
        util::dm_mutex_scope guard(g_quota_lock);
        // m_bytes stays 0 without a limit, so the destructor then subtracts nothing.
        if (!g_max_bytes) return;
        const uint64_t used = folder_bytes(folder) + g_writing_bytes;
        // A table that reaches the limit exactly is still accepted.
        if (used + table_bytes > *g_max_bytes) {
            DM_LOG(warning) << "derived table refused: derived_tables_max_bytes=" << *g_max_bytes
                            << " derived_tables_bytes=" << used << " table_bytes=" << table_bytes;
            throw util::dm_exception(util::DM_SYS_FAILED_CREATING_FILE,
                                     "derived_tables_max_bytes=" + std::to_string(*g_max_bytes) +
                                         " derived_tables_bytes=" + std::to_string(used) +
                                         " table_bytes=" + std::to_string(table_bytes));
        }
        // Set only once the table is accepted. A refusal throws out of the constructor, so no
        // destructor runs and nothing must have been added before.
        m_bytes = table_bytes;
        g_writing_bytes += m_bytes;
    }
    ~quota_reservation() {
        util::dm_mutex_scope guard(g_quota_lock);
        g_writing_bytes -= m_bytes;
    }
    // A copy would give the same bytes back twice.
    quota_reservation(const quota_reservation&) = delete;
    quota_reservation& operator=(const quota_reservation&) = delete;

  private:
    uint64_t m_bytes = 0;
};

// Used while another failure is being reported, so its own failure is only logged. A file that
// does not exist is no error to filesystem::remove, so callers need not know whether it was
// created.
void remove_quietly(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) DM_LOG(error) << "fail to remove file: " << path << ": " << error.message();
}

// Writes the table as a new file in the table data folder and returns its url: under a temporary
// name first, renamed when whole.
std::string write_derived_file(const volatile_data::dm_volatile_table& table) {
    const std::string folder = util::dm_server_state::get_table_data_url();
    if (folder.empty()) {
        // Without the folder the file would land at the root of the file system.
        util::raise_logged(util::DM_SYS_FAILED_CREATING_FILE,
                           "fail to save derived table: ", "no table_data_url");
    }
    const std::string url = folder + "/" + util::generate_uuid() + ".kcf";
    const std::string path = util::url_to_path(url);
    const std::string temporary = temporary_name_of(path);
    // Taken before anything is written, so a refusal leaves no file behind. It lives until the
    // function returns, past the rename, so the table is at no moment missing from both the
    // folder's sum and g_writing_bytes.
    quota_reservation reservation(folder, kcf::dm_kcf_file_writer::file_bytes(table));
    try {
        kcf::dm_kcf_file_writer().write(temporary, table);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
    const int error = platform::rename_file_durably(temporary, path);
    if (error != 0) {
        remove_quietly(temporary);
        // After a failure the file may be under either name, so both are cleared.
        remove_quietly(path);
        util::raise_logged(util::DM_SYS_FAILED_CREATING_FILE, "fail to save derived table: ",
                           "filename=" + path + " error=" + std::generic_category().message(error));
    }
    return url;
}

// Registers the written file; a failed registration takes the file away again.
template <typename Register>
void register_written(const std::string& url, std::string& table_id, Register&& register_file) {
    // A local id leaves the caller's table_id untouched when registration throws.
    std::string id;
    try {
        register_file(id);
    } catch (...) {
        remove_quietly(util::url_to_path(url));
        throw;
    }
    // Noted only after registration succeeded, so undo finds a record for each table it is given.
    dm_derived_outputs::note_table(id, url);
    table_id = id;
}

}  // namespace

void save_derived_table(const volatile_data::dm_volatile_table& table,
                        const std::string& session_id, std::string& url, std::string& table_id) {
    const std::string written = write_derived_file(table);
    register_written(written, table_id, [&](std::string& id) {
        persistent::dm_persistent_data_manager::register_derived_table(written, session_id, id);
    });
    // Assigned last: when any step throws, the caller's url keeps its old value.
    url = written;
}

void save_derived_table_with_index(const volatile_data::dm_volatile_table& table,
                                   const std::vector<size_t>& index_array,
                                   const std::string& session_id, std::string& url,
                                   std::string& table_id) {
    const std::string written = write_derived_file(table);
    // Only the registration call differs from save_derived_table; the file itself does not hold
    // the index array.
    register_written(written, table_id, [&](std::string& id) {
        persistent::dm_persistent_data_manager::register_derived_table_with_index(
            written, index_array, session_id, id);
    });
    url = written;
}

void set_derived_tables_max_bytes(std::optional<uint64_t> max_bytes) {
    util::dm_mutex_scope guard(g_quota_lock);
    // Applies from the next reservation on; tables already being written are not checked again.
    g_max_bytes = max_bytes;
}

std::optional<uint64_t> get_derived_tables_max_bytes() {
    util::dm_mutex_scope guard(g_quota_lock);
    return g_max_bytes;
}

// Pushes this scope on the thread's chain. Scopes must end in reverse order of creation and on the
// thread that made them, because the destructor puts m_outer back as the current one.
dm_derived_outputs::dm_derived_outputs() : m_outer(t_outputs) {
    t_outputs = this;
}

dm_derived_outputs::~dm_derived_outputs() {
    // Restored before undo, so the thread no longer points at an object that is being destroyed.
    t_outputs = m_outer;
    if (!m_committed) undo();
}

// Call it once, as the last step: what is noted afterwards is neither undone nor handed on, and a
// second call would hand the same entries over again. If the outer scope ends without a commit, it
// undoes the inner scope's entries too.
void dm_derived_outputs::commit() {
    m_committed = true;
    if (m_outer == nullptr) return;
    m_outer->m_proxy_ids.insert(m_outer->m_proxy_ids.end(), m_proxy_ids.begin(), m_proxy_ids.end());
    m_outer->m_table_ids.insert(m_outer->m_table_ids.end(), m_table_ids.begin(), m_table_ids.end());
    m_outer->m_urls.insert(m_outer->m_urls.end(), m_urls.begin(), m_urls.end());
}

void dm_derived_outputs::note_proxy(const std::string& proxy_id) {
    if (t_outputs != nullptr) t_outputs->m_proxy_ids.push_back(proxy_id);
}

void dm_derived_outputs::note_table(const std::string& table_id, const std::string& url) {
    if (t_outputs == nullptr) return;
    // The two lists run in parallel: undo pairs m_table_ids[i] with m_urls[i], so they must grow
    // together.
    t_outputs->m_table_ids.push_back(table_id);
    t_outputs->m_urls.push_back(url);
}

void dm_derived_outputs::undo() noexcept {
    // Proxies first: a table record goes only once nothing of this request views it.
    for (auto it = m_proxy_ids.rbegin(); it != m_proxy_ids.rend(); ++it) {
        // Each deletion has its own try, so one failure does not keep the rest from being undone.
        // Going from newest to oldest takes a proxy noted later before the one it may rest on.
        try {
            std::vector<std::string> deleted;
            persistent::dm_persistent_data_manager::delete_proxy(*it, deleted);
        } catch (const std::exception& e) {
            DM_LOG(error) << "fail to delete proxy of a failed request: proxy_id=" << *it << ": "
                          << e.what();
        }
    }
    std::vector<std::string> urls;
    for (size_t i = 0; i < m_table_ids.size(); ++i) {
        try {
            persistent::dm_persistent_data_manager::delete_derived_table(m_table_ids[i]);
            // Reached only when the record is gone. If the second of three deletions throws, urls
            // holds the first and third, and the second table keeps its file.
            urls.push_back(m_urls[i]);
        } catch (const std::exception& e) {
            // The record stays, and with it its file.
            DM_LOG(error) << "fail to delete derived table of a failed request: table_id="
                          << m_table_ids[i] << ": " << e.what();
        }
    }
    // An exception leaving this noexcept function would end the process, so even the file removal
    // is guarded.
    try {
        remove_derived_table_files(urls);
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to remove derived table files of a failed request: " << e.what();
    }
}

size_t remove_temporary_table_files(std::optional<uint64_t> writer) {
    namespace fs = std::filesystem;
    const std::string folder = util::dm_server_state::get_table_data_url();
    if (folder.empty()) return 0;
    size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(util::url_to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::optional<uint64_t> of = temporary_writer_of(it->path().filename().string());
        // With writer 12, "a.kcf.12.tmp" goes while "a.kcf.7.tmp" and "a.kcf.tmp" (read as 0)
        // stay; without a writer all three go.
        if (!of || (writer && *of != *writer)) continue;
        std::error_code status_error;
        // symlink_status does not follow links, so a link with a matching name is skipped.
        if (!fs::is_regular_file(it->symlink_status(status_error)) || status_error) continue;
        if (fs::remove(it->path(), status_error) && !status_error) ++removed;
    }
    if (removed != 0) DM_LOG(info) << "temporary table files removed: " << removed;
    return removed;
}

size_t remove_derived_table_files(const std::vector<std::string>& urls) {
    namespace fs = std::filesystem;
    const std::string folder = util::dm_server_state::get_table_data_url();
    size_t removed = 0;
    for (const std::string& url : urls) {
        // Only what this server writes: "<folder>/<name>.kcf" with a plain name. A url of another
        // folder (the setting changed since) or of another form is not the server's to delete.
        const std::string prefix = folder + "/";
        // The slash in the prefix matters: with folder "F", "F/ab.kcf" gives "ab.kcf", while
        // "F2/ab.kcf" does not match and gives an empty name, refused below.
        const std::string name =
            url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0
                ? url.substr(prefix.size())
                : std::string();
        // The length test comes before the suffix comparison because size() - 4 would wrap on a
        // shorter name. Either kind of slash means a deeper path, such as "sub/ab.kcf".
        if (folder.empty() || name.size() <= 4 || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos || name == ".." ||
            name.compare(name.size() - 4, 4, ".kcf") != 0) {
            DM_LOG(error) << "derived table file left in place (not in table_data_url): " << url;
            continue;
        }
        std::error_code error;
        const fs::path path(util::url_to_path(url));
        const fs::file_status status = fs::symlink_status(path, error);
        // A file that is already missing ends here too: it is logged and not counted.
        if (error || !fs::is_regular_file(status)) {
            DM_LOG(error) << "fail to remove derived table file (not a regular file): " << url;
            continue;
        }
        // remove returns false without an error when the file vanished after the status check, so
        // both results are tested.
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
