/*
 * Runs a server that accepts clients itself but passes their requests to a pool of worker
 * processes. started() first checks that the workers' initialization file leads to the same
 * repository and table folders as the master's, then makes the pool and gives it to
 * dm_request_handler as the executor. terminated() takes this down in the opposite direction,
 * beginning with the listener. The pool is shared through pool_ and through the callbacks the
 * request handler keeps, so request threads can still use it during termination.
 */
#include "qel/dm/server/dm_master_server.h"

#include <algorithm>
#include <filesystem>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_handler.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::server {

namespace {

// Two repository URLs name the same folder (relative ones are taken from the current folder, which
// the workers share with their master).
bool same_folder(const std::string& a_url, const std::string& b_url) {
    namespace fs = std::filesystem;
    // weakly_canonical() resolves links in the part of a path that exists and normalizes the rest,
    // so folders not made yet can be compared too.
    std::error_code a_error;
    std::error_code b_error;
    const fs::path a = fs::weakly_canonical(util::url_to_path(a_url), a_error);
    const fs::path b = fs::weakly_canonical(util::url_to_path(b_url), b_error);
    if (a_error || b_error) {
        // When either path cannot be resolved, both are compared as text, so that a resolved path
        // is never held against an unresolved one. "/data/a/../b" still equals "/data/b" here, but
        // a link no longer equals its target.
        return fs::path(util::url_to_path(a_url)).lexically_normal() ==
               fs::path(util::url_to_path(b_url)).lexically_normal();
    }
    return a == b;
}

// Never returns, so the checks below go on without an else branch.
[[noreturn]] void refuse_worker_init_file(const std::string& facts) {
    util::raise_logged(util::DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING,
                       "fail to check worker initfile: ", facts);
}

}  // namespace

void check_worker_init_file(dm_server_parameter& master) {
    std::string url;
    if (!master.get_worker_initfile_path_url(url) || url.empty())
        refuse_worker_init_file("no worker_initfile_path_url in initfile");
    dm_server_parameter worker;
    std::int32_t mode = 0;
    try {
        worker.load(url);
        mode = worker.get_server_mode();
    } catch (const std::exception& e) {
        refuse_worker_init_file("worker initfile cannot be used: url=" + url + ": " + e.what());
    }
    if (mode != server_mode_worker)
        refuse_worker_init_file("worker initfile does not select server_mode worker: url=" + url);
    struct key {
        const char* name;
        void (dm_server_parameter::*read)(std::string&);
    };
    // The member pointers let one loop body check both folders; the name serves only the message.
    for (const key& k : {key{"persisitent_data_url", &dm_server_parameter::get_persistent_data_url},
                         key{"table_data_url", &dm_server_parameter::get_table_data_url}}) {
        std::string master_url;
        std::string worker_url;
        (master.*k.read)(master_url);
        // Only the worker's read is wrapped as a fault of the worker file. An exception from the
        // master's own settings passes on as it was raised.
        try {
            (worker.*k.read)(worker_url);
        } catch (const std::exception& e) {
            refuse_worker_init_file("worker initfile cannot be used: url=" + url + ": " + e.what());
        }
        if (!same_folder(master_url, worker_url)) {
            refuse_worker_init_file(std::string("worker initfile names another repository: url=") +
                                    url + " " + k.name + "=" + worker_url + " master's " + k.name +
                                    "=" + master_url);
        }
    }
    // The workers open the tables: a master that limits the table folders needs workers that
    // limit them to the same folders.
    std::optional<std::vector<std::string>> worker_folders;
    try {
        worker_folders = worker.table_folders();
    } catch (const std::exception& e) {
        refuse_worker_init_file("worker initfile cannot be used: url=" + url + ": " + e.what());
    }
    const std::optional<std::vector<std::string>> master_folders = master.table_folders();
    const auto without_final_slash = [](const std::string& url) {
        // lexically_normal() keeps a final slash, which would make "/data/t/" differ from
        // "/data/t". The root "/" itself is left as it is.
        std::string folder = util::url_to_path(url);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    };
    // True when every folder of a is also in b. Asked both ways, it compares the lists as sets:
    // order and duplicates do not matter, but {A} against {A, B} is refused because B is not
    // covered. An absent list differs from an empty one, and two absent lists agree.
    const auto covers = [&](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return std::all_of(a.begin(), a.end(), [&](const std::string& x) {
            return std::any_of(b.begin(), b.end(), [&](const std::string& y) {
                return same_folder(without_final_slash(x), without_final_slash(y));
            });
        });
    };
    if (master_folders.has_value() != worker_folders.has_value() ||
        (master_folders &&
         !(covers(*master_folders, *worker_folders) && covers(*worker_folders, *master_folders)))) {
        refuse_worker_init_file("worker initfile names other table_folders: url=" + url);
    }
}

dm_master_server::dm_master_server(const std::string& init_file_url) : dm_server(init_file_url) {
    DM_LOG(info) << "server=master";
}

dm_master_server::~dm_master_server() {
    // Called here and not left to the base class: in its destructor a virtual call would no longer
    // reach this terminated(), and pool_ would be gone.
    finish();
}

void dm_master_server::started() {
    start_up(false);
    dm_server_parameter& params = parameters();
    params.check_limits();
    // Comes before the leftovers are deleted and the pool is made, so a refused worker file
    // changes neither.
    check_worker_init_file(params);
    delete_earlier_run_leftovers();
    auto pool = std::make_shared<dm_worker_pool>(dm_worker_pool_settings::from_parameters(params));
    {
        // The lock covers only the assignment; the rest of this function uses its local pointer.
        util::dm_mutex_scope guard(pool_lock_);
        pool_ = pool;
    }
    DM_LOG(info) << "worker processes=" << pool->size()
                 << " command line=" << pool->proxy(0).command_line();

    // Both callbacks hold the pool by value, which keeps it alive as long as the request handler
    // has them. The pool's size also caps the number of request threads.
    dm_request_handler::start_master(
        params, pool->size(),
        [pool](const std::string& client_id, const std::string& request_text,
               dm_request_outcome& outcome) { pool->execute(client_id, request_text, outcome); },
        [pool] { pool->stop(); });
}

void dm_master_server::terminated() {
    // Clears the client list, closes the listener and then calls the callback that stops the pool.
    // The call below can therefore be the second stop() in one termination.
    dm_request_handler::terminate();
    std::shared_ptr<dm_worker_pool> pool;
    {
        // The pointer is copied out so that stop(), which may wait for workers, runs without the
        // lock. pool_ itself stays set.
        util::dm_mutex_scope guard(pool_lock_);
        pool = pool_;
    }
    if (pool) pool->stop();  // also when the listener never started
    rpcf::dm_rpc_function_table::clear();
    util::dm_server_state::clear_server_id();
    persistent::dm_persistent_data_manager::terminate();
    DM_LOG(info) << "dm_master_server::terminated";
}

}  // namespace qel::dm::server
