// dm_persistent_data_manager: the one gateway to the SQLite store ("persistent_data.db"): the
// table registry, the proxy trees, each proxy's conditions and cached row list, assoc data
// documents and cell properties.
//
// Contract:
// - Process-wide static state; initialize(path) once at server start (opens or creates the file
//   and brings its layout up to date, dm_persistent_data_def), terminate() at the end (only logs;
//   operations keep working). Any operation before initialize fails with
//   DM_DB_IS_NOT_INITIALIZED. initialize may be called again (tests): it replaces the connection.
// - Every operation runs under one recursive process-wide lock, so operations may call one
//   another. Two kinds hold it in short steps only: register_external_table runs the datasource
//   type detector (file I/O) outside it, and the proxy deletions delete in batches of at most
//   1000 proxies, releasing it between batches (see dm_proxy_tree.h). Between processes
//   sharing the file, SQLite's locking and the bounded retries of
//   dm_sqldb apply; every write is its own exclusive transaction. The register_* operations run
//   their look-up and insert inside ONE exclusive transaction, so that two processes registering
//   the same url never make two records.
// - Ids: an empty table/proxy id passed to a store operation is replaced by a fresh
//   generate_uuid() text; session and client ids are stored as given.
// - Row lists are std::vector<size_t> of row numbers; in the file they are BLOBs of 8-byte
//   little-endian numbers (index_num holds the count).
// - SQL failures raise the dm_sqldb errors unchanged; a failed write leaves no trace.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/util/dm_sqldb.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::util {
class dm_assoc_node;
class dm_assoc_array;
}  // namespace qel::dm::util

namespace qel::dm::persistent {

class dm_result_range;

// Condition kinds of condition_tbl.
inline constexpr int64_t DM_CONDITION_TYPE_SORT = 10;
inline constexpr int64_t DM_CONDITION_TYPE_FILTER = 20;
inline constexpr int64_t DM_CONDITION_TYPE_SELECTION = 30;

// Row index kinds of proxy_index_tbl: 20 is the proxy's filtered and sorted row list, the only
// kind stored; 100 given to the delete operations means every kind.
inline constexpr int64_t DM_PROXY_INDEX_TYPE_ROWS = 20;
inline constexpr int64_t DM_PROXY_INDEX_TYPE_ALL = 100;

// Datasource types of table_tbl.
inline constexpr int64_t DM_DATASOURCE_TYPE_KCF = 10;
inline constexpr int64_t DM_DATASOURCE_TYPE_MULTIKCF = 11;

// One stored condition as the store holds it: its proxy, kind and JSON text.
struct dm_stored_condition {
    std::string proxy_id;
    int64_t condition_type_id = 0;
    std::string text;
    bool operator==(const dm_stored_condition&) const = default;
};

// What a proxy's row list is computed from: the sort keys and filter conditions (kinds 10 and 20)
// of the proxy and of each ancestor, nearest first, each proxy's in store order. Two equal bases
// give the same row list.
using dm_row_list_basis = std::vector<dm_stored_condition>;

// Opens the column file at `url` and tells its datasource type (10 or 11); raises on a file that
// cannot be read. Installed by the server at start (see set_datasource_type_detector).
using dm_datasource_type_detector = std::function<int64_t(const std::string& url)>;

class dm_persistent_data_manager {
  public:
    dm_persistent_data_manager() = delete;

    // --- lifecycle --------------------------------------------------------------------------
    // `path` is the database file itself (the repository folder + "/persistent_data.db").
    // `derived_table_records` ("delete_derived_tables_with_session") makes derived_table_tbl, in
    // which derived tables record their session; without it a new file has the seven tables of
    // the layout only (see dm_persistent_data_def.h).
    static void initialize(const std::string& path, bool derived_table_records = false);
    static void initialize(const std::string& path, const util::dm_sqldb_retry_policy& policy,
                           bool derived_table_records = false);
    static void terminate();
    // The database path of the last initialize (empty before).
    static std::string get_path();

    // --- table registry (table_tbl) ---------------------------------------------------------
    static void store_table_data(const std::string& table_id, const std::string& url,
                                 int64_t datasource_type, bool is_external);
    // datasource_type 10, is_external 0, the rows as the index array.
    static void store_table_data_with_index(const std::string& table_id, const std::string& url,
                                            const std::vector<size_t>& rows);
    static bool has_table_data(const std::string& table_id);
    // False when unknown; url unchanged when NULL, datasource_type 0 when NULL.
    static bool load_table_data(const std::string& table_id, std::string& url,
                                int64_t& datasource_type, bool& is_external);
    // False when no record has that url; else the table id of the last row returned.
    static bool load_table_id(const std::string& url, std::string& table_id);
    // The index array of a derived table (empty when it has none). Unknown table or NULL
    // index_num: DM_RPC_TABLE_ID_IS_INVALID; BLOB of the wrong size: DM_DB_FAILED_READING_BLOB.
    static void load_table_index(const std::string& table_id, std::vector<size_t>& rows);
    static void delete_table_data(const std::string& table_id);

    // The table id registered for `url`, registering it first when the url is new (look-up and
    // insert are one atomic step, also between processes). The external form learns the file's
    // datasource type from the installed detector, or from `detect` in the three-argument form;
    // it is asked only when the url is new.
    static void register_external_table(const std::string& url, std::string& table_id);
    static void register_external_table(const std::string& url,
                                        const dm_datasource_type_detector& detect,
                                        std::string& table_id);
    // The derived forms also record, in the same transaction, that a request of `session_id` made
    // the table (derived_table_tbl); an empty session id, or a file without that table, records
    // nothing.
    static void register_derived_table(const std::string& url, const std::string& session_id,
                                       std::string& table_id);
    static void register_derived_table_with_index(const std::string& url,
                                                  const std::vector<size_t>& rows,
                                                  const std::string& session_id,
                                                  std::string& table_id);
    // The session that made a derived table: false when none is recorded (also when the file has
    // no derived_table_tbl).
    static bool load_derived_table_session(const std::string& table_id, std::string& session_id);
    // Removes, in ONE exclusive transaction, the derived tables recorded for `session_id` that no
    // proxy views any more (no proxy_tbl record names them): their table_tbl and
    // derived_table_tbl records. Tables still viewed are kept and recorded under the session of
    // a proxy that views them, whose clean-up takes them later. Records of tables already
    // unregistered are dropped. Appends the removed tables' ids and urls (same order); the caller
    // removes the files after this returns. Tables registered by clients are never touched. A
    // file without derived_table_tbl has nothing recorded: nothing is removed.
    static void delete_session_derived_tables(const std::string& session_id,
                                              std::vector<std::string>& table_ids,
                                              std::vector<std::string>& urls);
    // Removes the records of one derived table (table_tbl, and derived_table_tbl when the file has
    // it) in ONE exclusive transaction, for a request that fails after saving it. A table
    // registered by a client (is_external 1) is never touched. True when a record was removed.
    static bool delete_derived_table(const std::string& table_id);
    // The server installs processor::detect_url_datasource_type (open as a column file,
    // detect_datasource_type). Without one, register_external_table(url, table_id) fails with
    // DM_SYS_UNKNOWN_ERROR.
    static void set_datasource_type_detector(dm_datasource_type_detector detect);

    // --- proxy tree (proxy_tbl) -------------------------------------------------------------
    // An empty session id fails with DM_SYS_SESSION_ID_IS_INVALID. An empty proxy_id is replaced
    // by a new id, returned in it.
    static void store_table_data_proxy(const std::string& session_id, const std::string& client_id,
                                       const std::string& table_id, std::string& proxy_id);
    static void store_table_data_proxy(const std::string& session_id, const std::string& client_id,
                                       const std::string& table_id,
                                       const std::string& parent_proxy_id, std::string& proxy_id);
    static void store_child_proxy(const std::string& session_id, const std::string& client_id,
                                  const std::string& parent_proxy_id, std::string& proxy_id);
    static bool has_proxy(const std::string& proxy_id);
    // A proxy on `ref_id`: on the table of that id when one is registered (a root), else a child
    // of the proxy of that id. The look-up and the insert are one exclusive transaction, so the
    // proxy never names a table or parent removed meanwhile by another request or process. False,
    // with nothing stored, when `ref_id` names neither.
    static bool store_proxy_on(const std::string& session_id, const std::string& client_id,
                               const std::string& ref_id, std::string& proxy_id);
    // False for a root proxy; unknown proxy: DM_RPC_PROXY_HAS_NO_PARENT (detail: the id).
    static bool load_proxy_parent_proxy_id(const std::string& proxy_id, std::string& parent);
    // False when the proxy records no table; unknown proxy: DM_RPC_PROXY_HAS_NO_TABLE.
    static bool load_proxy_table_id(const std::string& proxy_id, std::string& table_id);
    static void load_child_proxy_ids(const std::string& proxy_id, std::vector<std::string>& ids);
    // Appends the descendants depth-first, each before its own descendants.
    static void load_proxy_descendant_proxy_ids(const std::string& proxy_id,
                                                std::vector<std::string>& ids);
    static void load_root_proxy_id(const std::string& proxy_id, std::string& root);
    // The table the proxy views: its own, else its nearest ancestor's.
    static void load_table_id_of_proxy(const std::string& proxy_id, std::string& table_id);
    // Deletes the proxy and its descendants with their conditions and row indexes (not their
    // cell properties); appends every deleted descendant (never proxy_id itself).
    static void delete_proxy(const std::string& proxy_id, std::vector<std::string>& deleted_ids);
    static void delete_session_proxies(const std::string& session_id,
                                       std::vector<std::string>& deleted_ids);
    static void delete_client_proxies(const std::string& client_id);
    // At the start of a server that owns the store (standalone or master; never a worker, whose
    // master is serving): every proxy in it belongs to a client of an earlier run, which can no
    // longer be connected. Deletes them all with their conditions and row indexes (and those left
    // of proxies already gone), in batches of k_delete_batch, each one exclusive transaction,
    // leaves before their parents; then gives the free pages back and checkpoints the log
    // (dm_sqldb::reclaim_free_pages). Tables, assoc data, cell properties, the derived tables'
    // sessions and the versions stay. Returns how many proxies went.
    static std::size_t delete_earlier_run_proxies();

    // --- conditions (condition_tbl) ---------------------------------------------------------
    // condition_exp: the condition's JSON text (processor::store_condition writes it).
    static void store_condition(const std::string& proxy_id, int64_t condition_type_id,
                                const std::string& condition_exp);
    // Appends the stored JSON texts in store order; true if at least one was found.
    static bool load_condition_texts(const std::string& proxy_id,
                                     const std::vector<int64_t>& condition_type_ids,
                                     std::vector<std::string>& condition_exps);
    static void delete_conditions(const std::string& proxy_id, int64_t condition_type_id);
    static void delete_all_conditions(const std::string& proxy_id);
    // Replaces the proxy's conditions of one kind by `conditions` (kept in order, none for an
    // empty list) and deletes the row lists (kind 20) of the proxy and of all its descendants, in
    // ONE exclusive transaction: no reader, in this process or another, sees the old list partly
    // replaced, nor a cached row list of the old conditions after the new ones are visible.
    // condition_exps: the conditions' JSON texts (processor::replace_conditions writes them).
    static void replace_conditions(const std::string& proxy_id, int64_t condition_type_id,
                                   const std::vector<std::string>& condition_exps);

    // --- cached row lists (proxy_index_tbl) -------------------------------------------------
    // Replaces the proxy's row list (kind 20).
    static void store_proxy_index(const std::string& proxy_id, const std::vector<size_t>& rows);
    // The basis of the proxy's row list (see dm_row_list_basis), read in one snapshot, walking
    // the parent chain iteratively. An unknown proxy: DM_RPC_PROXY_HAS_NO_PARENT; a parent chain
    // that comes back to a proxy already met: DM_SYS_UNKNOWN_ERROR.
    static void load_row_list_basis(const std::string& proxy_id, dm_row_list_basis& basis);
    // load_row_list_basis and, in the same snapshot, the selection groups (kind 30) of the proxy
    // and of each ancestor into `selections`, nearest first, each proxy's in store order (as
    // load_condition_texts gives them).
    static void load_selection_basis(const std::string& proxy_id, dm_row_list_basis& basis,
                                     dm_row_list_basis& selections);
    // Stores `rows` as the proxy's row list only when, inside one exclusive transaction, the
    // proxy still exists and its basis is still equal to `basis` (the one the rows were computed
    // from). True when stored; false leaves the store unchanged: the list was computed from
    // conditions that have been replaced since, or for a proxy deleted since.
    static bool store_proxy_index_if_unchanged(const std::string& proxy_id,
                                               const std::vector<size_t>& rows,
                                               const dm_row_list_basis& basis);
    // True with `rows` replaced by the stored list; false (rows untouched) when none is stored.
    static bool load_proxy_index(const std::string& proxy_id, std::vector<size_t>& rows);
    // Paging: reads only entries [start, start + count) of the stored list (fewer at its end,
    // none when start is at or beyond it), without loading the rest. `total` receives the
    // list's length. False (rows untouched) when no list is stored.
    static bool load_proxy_index_window(const std::string& proxy_id, uint64_t start, uint64_t count,
                                        std::vector<size_t>& rows, uint64_t& total);
    // Kind 100 deletes every kind.
    static void delete_proxy_index(const std::string& proxy_id, int64_t kind);
    // For every descendant (depth-first) and then the proxy itself.
    static void delete_proxy_index_tree(const std::string& proxy_id, int64_t kind);

    // --- assoc data (assoc_tbl) -------------------------------------------------------------
    // Stores the node's compact text under a new id (whatever assoc_id held).
    static void store_assoc_data(const util::dm_assoc_node& node, std::string& assoc_id);
    static bool has_assoc_data(const std::string& assoc_id);
    // False if unknown; else node's object is replaced by the stored document.
    static bool load_assoc_data(const std::string& assoc_id, util::dm_assoc_node& node);
    static void update_assoc_data(const std::string& assoc_id, const util::dm_assoc_node& node);
    static void delete_assoc_data(const std::string& assoc_id);
    // Reads the document, hands it to `change` and writes the changed document back, all in one
    // exclusive transaction: concurrent changes of one document (from threads or processes) apply
    // one after the other, each to the result of the one before, and none is lost. False, with
    // `change` not called, when no document has that id. When `change` raises, nothing is
    // written and its error passes through.
    // Deletes the document when it exists, as one step: of two processes deleting the same id at
    // once exactly one gets true.
    static bool delete_assoc_data_if_present(const std::string& assoc_id);
    using dm_assoc_data_change = std::function<void(util::dm_assoc_node& document)>;
    static bool change_assoc_data(const std::string& assoc_id, const dm_assoc_data_change& change);

    // --- cell properties (cell_property_tbl) ------------------------------------------------
    static void store_cell_property_data(const std::string& proxy_id,
                                         const std::string& column_name, int64_t row_pos,
                                         const std::string& type_name,
                                         const util::dm_assoc_node& property);
    // Appends {"row_pos", "column_name", "property"} objects for the matching rows in store
    // order, windowed by `range` (start_row_seq, max_row_num).
    static void load_cell_property_data(const std::string& proxy_id,
                                        const std::vector<std::string>& column_names,
                                        const std::string& type_name,
                                        const persistent::dm_result_range& range,
                                        util::dm_assoc_array& out);
    // An empty column_name / type_name leaves that condition out.
    static void delete_cell_property_data(const std::string& proxy_id,
                                          const std::string& column_name,
                                          const std::string& type_name);
    // Stores the cells' properties of one proxy and type in one exclusive transaction, in list
    // order, as store_cell_property_data does each: all of them or, on a failure, none.
    struct dm_cell_property_entry {
        std::string column_name;
        int64_t row_pos = 0;
        const util::dm_assoc_node* property = nullptr;
    };
    static void store_cell_property_data_list(const std::string& proxy_id,
                                              const std::string& type_name,
                                              const std::vector<dm_cell_property_entry>& entries);
    // The same with each restriction given or not (null: not given), so that an empty column or
    // type name restricts to that name instead of being taken as absent; the records of all the
    // given columns go in one statement (an empty list deletes nothing).
    static void delete_cell_property_data(const std::string& proxy_id,
                                          const std::vector<std::string>* column_names,
                                          const std::string* type_name);

    // --- for the schema code and tests ------------------------------------------------------
    // The connection; fails with DM_DB_IS_NOT_INITIALIZED before initialize. The lock is held
    // for as long as the connection is used.
    static util::dm_sqldb& get_sqldb() REQUIRES(get_lock());
    static util::dm_thread_lock& get_lock() RETURN_CAPABILITY(lock_);

  private:
    static util::dm_thread_lock lock_;  // the process-wide lock of every operation

    static void register_table(const std::string& url, const std::vector<size_t>* rows,
                               int64_t datasource_type, bool is_external,
                               const dm_datasource_type_detector* detect,
                               const std::string& session_id, std::string& table_id);
    static void insert_proxy(const char* operation, const std::string& session_id,
                             const std::string& client_id, const std::string* table_id,
                             const std::string* parent_proxy_id, std::string& proxy_id);
    // selections (when not null): the selection groups up the tree as well.
    static void load_row_list_basis_unlocked(const std::string& proxy_id, dm_row_list_basis& basis,
                                             dm_row_list_basis* selections = nullptr)
        REQUIRES(get_lock());
    static void insert_proxy_index(const std::string& proxy_id, const std::vector<size_t>& rows)
        REQUIRES(get_lock());
    static void delete_proxies_where(const char* field, const std::string& value,
                                     std::vector<std::string>& deleted_ids);
};

}  // namespace qel::dm::persistent
