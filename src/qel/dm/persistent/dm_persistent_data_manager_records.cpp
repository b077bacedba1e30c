// Conditions, cached row lists, assoc data and cell properties of the persistent data manager.
#include <algorithm>
#include <unordered_set>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_persistent_sql.h"
#include "qel/dm/persistent/dm_proxy_tree.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/persistent/dm_row_blob.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_sqldb_transaction.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::persistent {

namespace {

// Never returns: it logs both sizes and throws DM_DB_FAILED_READING_BLOB. The callers go on to
// decode straight after their check, so a return from here would let them decode a BLOB whose size
// disagrees with its row count.
void raise_wrong_row_blob_size(uint64_t read_size, int64_t count) {
    const std::string expected = expected_blob_size_text(count);
    DM_LOG(error) << "blob read error: read size= = " << read_size
                  << " / expected size = " << expected;
    throw util::dm_exception(
        util::DM_DB_FAILED_READING_BLOB,
        "read size=" + std::to_string(read_size) + " / expected size=" + expected);
}

}  // namespace

// --- conditions ----------------------------------------------------------------------------------

void dm_persistent_data_manager::store_condition(const std::string& proxy_id,
                                                 int64_t condition_type_id,
                                                 const std::string& condition_exp) {
    // A plain insert that adds a row beside the conditions the proxy already has for this type and
    // leaves the cached row lists as they are. replace_conditions is the one that swaps a whole
    // set and drops the lists that depend on it.
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    DM_LOG(trace) << "store_condition(" << proxy_id << "," << condition_type_id << ")";
    util::dm_sqldb_sg_insert statement(
        db, make_insert("condition_tbl", {"proxy_id", "condition_type_id", "condition_exp"}));
    // Positions count from 0 and follow the order of the field names given to make_insert, so a
    // change to that list has to be repeated in these binds.
    db.bind_string(0, proxy_id);
    db.bind_int64(1, condition_type_id);
    db.bind_string(2, condition_exp);
    statement.execute();
}

// Appends the texts to condition_exps without clearing it. The result is true when this call added
// at least one text, whatever the vector held before.
bool dm_persistent_data_manager::load_condition_texts(
    const std::string& proxy_id, const std::vector<int64_t>& condition_type_ids,
    std::vector<std::string>& condition_exps) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_param param("condition_tbl");
    param.add_field_name("condition_exp");
    param.add_condition("proxy_id", "=");
    if (condition_type_ids.size() == 1) {
        param.add_condition("condition_type_id", "=");
    } else {
        param.add_in_condition("condition_type_id", condition_type_ids.size());
    }
    util::dm_sqldb_sg_select statement(db, param);
    db.bind_string(0, proxy_id);
    // Position 0 belongs to proxy_id, so type i goes to position i + 1, for "=" and IN alike:
    // three types take positions 1, 2 and 3.
    for (size_t i = 0; i < condition_type_ids.size(); ++i) {
        db.bind_int64(static_cast<int>(i) + 1, condition_type_ids[i]);
    }
    bool found = false;
    while (db.exec_prepare_statement()) {
        std::string text;
        db.get_column_string(0, text);
        condition_exps.push_back(std::move(text));
        found = true;
    }
    return found;
}

void dm_persistent_data_manager::delete_conditions(const std::string& proxy_id,
                                                   int64_t condition_type_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_delete statement(
        db, make_delete("condition_tbl", {"proxy_id", "condition_type_id"}));
    db.bind_string(0, proxy_id);
    db.bind_int64(1, condition_type_id);
    statement.execute();
}

void dm_persistent_data_manager::delete_all_conditions(const std::string& proxy_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_delete statement(db, make_delete("condition_tbl", {"proxy_id"}));
    db.bind_string(0, proxy_id);
    statement.execute();
}

// Deletes the old conditions, inserts the new ones and drops the cached row lists in one exclusive
// transaction, so that new conditions are not seen beside old lists. An exception before the
// commit leaves the old set in force. With empty texts the conditions of this type are just
// removed.
void dm_persistent_data_manager::replace_conditions(const std::string& proxy_id,
                                                    int64_t condition_type_id,
                                                    const std::vector<std::string>& texts) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    DM_LOG(trace) << "replace_conditions(" << util::log_text(proxy_id) << "," << condition_type_id
                  << "," << texts.size() << ")";
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    // delete_conditions takes the lock that this method already holds, so the lock has to let the
    // same thread in again.
    delete_conditions(proxy_id, condition_type_id);
    for (const std::string& text : texts) {
        util::dm_sqldb_sg_insert statement(
            db, make_insert("condition_tbl", {"proxy_id", "condition_type_id", "condition_exp"}));
        db.bind_string(0, proxy_id);
        db.bind_int64(1, condition_type_id);
        db.bind_string(2, text);
        statement.execute();
    }
    // The row list of a proxy depends on the sort and filter conditions of its ancestors too (see
    // load_row_list_basis_unlocked), so a change here outdates the lists of the whole subtree. The
    // delete finds the open transaction and joins it.
    delete_proxy_index_tree(proxy_id, DM_PROXY_INDEX_TYPE_ROWS);
    transaction.commit();
}

// --- cached row lists ----------------------------------------------------------------------------

void dm_persistent_data_manager::load_row_list_basis_unlocked(const std::string& proxy_id,
                                                              dm_row_list_basis& basis,
                                                              dm_row_list_basis* selections) {
    // Walks from proxy_id up through its parents and appends the sort and filter conditions of
    // each level, so the proxy's own come first. The caller must hold the lock and an open
    // transaction, or levels read at different moments could be mixed. When selections is given,
    // it collects the selection conditions of the same levels.
    util::dm_sqldb& db = get_sqldb();
    basis.clear();
    if (selections != nullptr) selections->clear();
    std::unordered_set<std::string> seen;
    std::string current = proxy_id;
    for (;;) {
        // A proxy met twice means that the parents form a loop: with B as parent of A and A as
        // parent of B, the third pass meets A again. Without this check the walk would not end.
        if (!seen.insert(current).second) {
            const std::string text = "proxy tree has a cycle: proxy_id=" + current;
            DM_LOG(error) << text;
            throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, text);
        }
        {
            util::dm_sqldb_param param("condition_tbl");
            param.add_field_name("condition_type_id");
            param.add_field_name("condition_exp");
            param.add_condition("proxy_id", "=");
            param.add_in_condition("condition_type_id", 2);
            util::dm_sqldb_sg_select statement(db, param);
            db.bind_string(0, current);
            db.bind_int64(1, DM_CONDITION_TYPE_SORT);
            db.bind_int64(2, DM_CONDITION_TYPE_FILTER);
            while (db.exec_prepare_statement()) {
                dm_stored_condition stored;
                stored.proxy_id = current;
                stored.condition_type_id = db.get_column_int64(0);
                db.get_column_string(1, stored.text);
                basis.push_back(std::move(stored));
            }
        }
        // The select above has ended with its block before load_condition_texts prepares its own
        // on the same db.
        if (selections != nullptr) {
            std::vector<std::string> texts;
            load_condition_texts(current, {DM_CONDITION_TYPE_SELECTION}, texts);
            for (std::string& text : texts) {
                selections->push_back({current, DM_CONDITION_TYPE_SELECTION, std::move(text)});
            }
        }
        std::string parent;
        if (!load_proxy_parent_proxy_id(current, parent)) return;
        current = std::move(parent);
    }
}

void dm_persistent_data_manager::load_row_list_basis(const std::string& proxy_id,
                                                     dm_row_list_basis& basis) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // One read transaction covers the walk, so that basis shows all levels at one moment even if
    // another process changes a condition meanwhile. store_proxy_index_if_unchanged relies on this
    // when it compares a basis with the current state.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::read);
    load_row_list_basis_unlocked(proxy_id, basis);
    transaction.commit();
}

void dm_persistent_data_manager::load_selection_basis(const std::string& proxy_id,
                                                      dm_row_list_basis& basis,
                                                      dm_row_list_basis& selections) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::read);
    load_row_list_basis_unlocked(proxy_id, basis, &selections);
    transaction.commit();
}

// Stores a row list only if the conditions it was computed from still hold: the basis is read
// again and compared with the given one. If the list was computed from one sort condition and the
// parent has gained a filter since, the new basis has two entries and the result is false. Check
// and insert share one exclusive transaction, so nothing can change between them.
bool dm_persistent_data_manager::store_proxy_index_if_unchanged(const std::string& proxy_id,
                                                                const std::vector<size_t>& rows,
                                                                const dm_row_list_basis& basis) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    // The conditions are deleted along with a proxy, so a deleted proxy could still match an empty
    // basis. Without this test its list would be stored with no proxy to own it.
    if (!has_proxy(proxy_id)) {
        DM_LOG(trace) << "row list not stored, proxy deleted: proxy_id=" << proxy_id;
        return false;
    }
    dm_row_list_basis now;
    load_row_list_basis_unlocked(proxy_id, now);
    if (now != basis) {
        DM_LOG(trace) << "row list not stored, conditions changed: proxy_id=" << proxy_id;
        // As in the return above, leaving without a commit lets the transaction's scope roll back;
        // nothing has been written up to here.
        return false;
    }
    insert_proxy_index(proxy_id, rows);
    transaction.commit();
    return true;
}

// Inside an open exclusive transaction.
void dm_persistent_data_manager::insert_proxy_index(const std::string& proxy_id,
                                                    const std::vector<size_t>& rows) {
    util::dm_sqldb& db = get_sqldb();
    // Has to come first: load_proxy_index reads a single row, so an older list left beside the new
    // one could be returned in its place. Lists of other kinds stay.
    delete_proxy_index(proxy_id, DM_PROXY_INDEX_TYPE_ROWS);
    // Declared before the statement, so the buffer handed to bind_row_blob outlives both the
    // execute and the statement.
    std::vector<unsigned char> scratch;
    util::dm_sqldb_sg_insert statement(
        db, make_insert("proxy_index_tbl", {"proxy_id", "type", "index_num", "index_array"}));
    db.bind_string(0, proxy_id);
    db.bind_int64(1, DM_PROXY_INDEX_TYPE_ROWS);
    db.bind_int64(2, static_cast<int64_t>(rows.size()));
    bind_row_blob(db, 3, rows, scratch);
    statement.execute();
}

void dm_persistent_data_manager::store_proxy_index(const std::string& proxy_id,
                                                   const std::vector<size_t>& rows) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // Delete and insert as one transaction: two processes storing the same proxy's list at once
    // would otherwise both delete, then both insert, and leave two lists.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::exclusive);
    insert_proxy_index(proxy_id, rows);
    transaction.commit();
}

// False means that there is no list, or one without a row count. A list whose size disagrees with
// its count throws instead.
bool dm_persistent_data_manager::load_proxy_index(const std::string& proxy_id,
                                                  std::vector<size_t>& rows) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_select statement(
        db, make_select("proxy_index_tbl", {"index_array", "index_num"}, {"proxy_id", "type"}));
    db.bind_string(0, proxy_id);
    db.bind_int64(1, DM_PROXY_INDEX_TYPE_ROWS);
    if (!db.exec_prepare_statement()) return false;
    if (db.is_column_null(1)) return false;
    const int64_t count = db.get_column_int64(1);
    const util::dm_sqldb_blob blob = db.get_column_blob(0);
    if (!blob_size_matches(blob.size, count)) raise_wrong_row_blob_size(blob.size, count);
    // Decoded while the select is still open, because SQLite keeps a column's memory only until
    // the next step or the end of the statement.
    decode_row_blob(blob.data, static_cast<uint64_t>(count), rows);
    return true;
}

// Reads up to count rows of the stored list from position start, without loading the rest, and
// gives the full length in total. When the result is false, rows and total are left as they were.
bool dm_persistent_data_manager::load_proxy_index_window(const std::string& proxy_id,
                                                         uint64_t start, uint64_t count,
                                                         std::vector<size_t>& rows,
                                                         uint64_t& total) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // One snapshot for the row's id and its BLOB: another process may replace the list between.
    util::dm_sqldb_transaction transaction(db, util::dm_sqldb_transaction::mode::read);
    int64_t rowid = 0;
    int64_t stored_count = 0;
    uint64_t stored_size = 0;
    {
        // length() of a BLOB comes from its header: the list itself is not read here.
        util::dm_sqldb_sg_select statement(
            db, make_select("proxy_index_tbl", {"rowid", "index_num", "length(index_array)"},
                            {"proxy_id", "type"}));
        db.bind_string(0, proxy_id);
        db.bind_int64(1, DM_PROXY_INDEX_TYPE_ROWS);
        if (!db.exec_prepare_statement() || db.is_column_null(1)) return false;
        rowid = db.get_column_int64(0);
        stored_count = db.get_column_int64(1);
        stored_size = static_cast<uint64_t>(db.get_column_int64(2));
    }
    // The size of the whole BLOB is checked although only a part is read: the offsets below are
    // computed from stored_count and hold only when the two agree.
    if (!blob_size_matches(stored_size, stored_count)) {
        raise_wrong_row_blob_size(stored_size, stored_count);
    }
    const uint64_t length = static_cast<uint64_t>(stored_count);
    // Clamped by subtraction instead of adding start and count, so a huge count cannot overflow.
    // With 10 rows, start 8 and count 5 give first 8 and taken 2; start 12 gives first 10 and
    // taken 0, an empty window with total still 10.
    const uint64_t first = std::min(start, length);
    const uint64_t taken = std::min(count, length - first);
    std::vector<unsigned char> bytes(static_cast<size_t>(taken) * 8);
    uint64_t blob_size = 0;
    // Each row takes 8 bytes, so first 8 and taken 2 read 16 bytes from offset 64.
    db.read_blob("proxy_index_tbl", "index_array", rowid, first * 8, bytes.data(), bytes.size(),
                 blob_size);
    transaction.commit();
    decode_row_blob(bytes.data(), taken, rows);
    total = length;
    return true;
}

void dm_persistent_data_manager::delete_proxy_index(const std::string& proxy_id, int64_t kind) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    // DM_PROXY_INDEX_TYPE_ALL is not compared with the type column. The condition is left out
    // instead, and the bind of position 1 with it, since the statement then has a single
    // placeholder.
    const bool every_kind = kind == DM_PROXY_INDEX_TYPE_ALL;
    util::dm_sqldb_sg_delete statement(
        db, every_kind ? make_delete("proxy_index_tbl", {"proxy_id"})
                       : make_delete("proxy_index_tbl", {"proxy_id", "type"}));
    db.bind_string(0, proxy_id);
    if (!every_kind) db.bind_int64(1, kind);
    statement.execute();
}

void dm_persistent_data_manager::delete_proxy_index_tree(const std::string& proxy_id,
                                                         int64_t kind) {
    util::dm_thread_lock_scope scope(get_lock());
    delete_index_tree(get_sqldb(), proxy_id, kind);
}

// --- assoc data ----------------------------------------------------------------------------------

void dm_persistent_data_manager::store_assoc_data(const util::dm_assoc_node& node,
                                                  std::string& assoc_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    std::string id;
    util::generate_uuid(id);
    const std::string text = node.to_string();
    util::dm_sqldb_sg_insert statement(db, make_insert("assoc_tbl", {"assoc_id", "json"}));
    db.bind_string(0, id);
    db.bind_string(1, text);
    statement.execute();
    // Handed over only after the insert has succeeded: when execute throws, the caller's assoc_id
    // keeps its old value.
    assoc_id = std::move(id);
}

bool dm_persistent_data_manager::has_assoc_data(const std::string& assoc_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_count statement(db, make_count("assoc_tbl", {"assoc_id"}));
    db.bind_string(0, assoc_id);
    return statement.count() > 0;
}

bool dm_persistent_data_manager::load_assoc_data(const std::string& assoc_id,
                                                 util::dm_assoc_node& node) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    std::string text;
    {
        util::dm_sqldb_sg_select statement(db, make_select("assoc_tbl", {"json"}, {"assoc_id"}));
        db.bind_string(0, assoc_id);
        if (!db.exec_prepare_statement()) return false;
        db.get_column_string(0, text);
    }
    // Parsed from the copy in text after the select's block has ended, so a parse error leaves no
    // statement open. For an unknown id the method has already returned and node is untouched.
    node.from_string(text);
    return true;
}

void dm_persistent_data_manager::update_assoc_data(const std::string& assoc_id,
                                                   const util::dm_assoc_node& node) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    const std::string text = node.to_string();
    util::dm_sqldb_sg_update statement(db, make_param("assoc_tbl", {"json"}, {"assoc_id"}));
    // The value to set is bound first and the condition last, because make_param lists fields
    // before conditions. An unknown assoc_id matches no row, and the update does not add one.
    db.bind_string(0, text);
    db.bind_string(1, assoc_id);
    statement.execute();
}

void dm_persistent_data_manager::delete_assoc_data(const std::string& assoc_id) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    util::dm_sqldb_sg_delete statement(db, make_delete("assoc_tbl", {"assoc_id"}));
    db.bind_string(0, assoc_id);
    statement.execute();
}

// --- cell properties -----------------------------------------------------------------------------

void dm_persistent_data_manager::store_cell_property_data(const std::string& proxy_id,
                                                          const std::string& column_name,
                                                          int64_t row_pos,
                                                          const std::string& type_name,
                                                          const util::dm_assoc_node& property) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    DM_LOG(trace) << "dm_persistent_data_manager::store_cell_property_data()";
    const std::string text = property.to_string();
    DM_LOG(trace) << "dm_persistent_data_manager::store_cell_property_data("
                  << util::log_text(proxy_id) << "," << util::log_text(column_name) << ","
                  << row_pos << "," << util::log_text(type_name) << "," << util::log_json_text(text)
                  << ")";
    util::dm_sqldb_sg_insert statement(
        db, make_insert("cell_property_tbl",
                        {"proxy_id", "column_name", "row_pos", "type_name", "property_json"}));
    db.bind_string(0, proxy_id);
    db.bind_string(1, column_name);
    db.bind_int64(2, row_pos);
    db.bind_string(3, type_name);
    db.bind_string(4, text);
    statement.execute();
}

void dm_persistent_data_manager::load_cell_property_data(
    const std::string& proxy_id, const std::vector<std::string>& column_names,
    const std::string& type_name, const dm_result_range& range, util::dm_assoc_array& out) {
    util::dm_thread_lock_scope scope(get_lock());
    util::dm_sqldb& db = get_sqldb();
    std::string column_list;
    for (const std::string& name : column_names) column_list += ", " + name;
    DM_LOG(trace) << "dm_persistent_data_manager::load_cell_property_data("
                  << util::log_text(proxy_id) << "," << util::log_text(column_list) << ","
                  << util::log_text(type_name) << ","
                  << ")";

    struct accepted_row {
        int64_t row_pos;
        std::string column_name;
        std::string property;
    };
    // The wanted rows are gathered first and become nodes only after the select has ended, so
    // from_string runs with no statement open.
    std::vector<accepted_row> accepted;
    {
        util::dm_sqldb_param param("cell_property_tbl");
        param.add_field_name("row_pos");
        param.add_field_name("column_name");
        param.add_field_name("property_json");
        param.add_condition("proxy_id", "=");
        param.add_condition("type_name", "=");
        // The column names come last among the conditions, so their number can vary while proxy_id
        // and type_name keep positions 0 and 1. Column i is bound at i + 2.
        param.add_in_condition("column_name", column_names.size());
        util::dm_sqldb_sg_select statement(db, param);
        db.bind_string(0, proxy_id);
        db.bind_string(1, type_name);
        for (size_t i = 0; i < column_names.size(); ++i) {
            db.bind_string(static_cast<int>(i) + 2, column_names[i]);
        }
        size_t seen = 0;
        while (db.exec_prepare_statement()) {
            // Numbers the result rows, skipped ones included, and is unrelated to row_pos. With a
            // start of 2 and a maximum of 3, rows 0 and 1 are skipped, rows 2 to 4 are accepted
            // and row 5 ends the loop.
            const size_t i = seen++;
            if (range.has_start_row_seq() && i < range.get_start_row_seq()) continue;
            if (range.has_max_row_num() && accepted.size() >= range.get_max_row_num()) break;
            accepted_row row;
            row.row_pos = db.get_column_int64(0);
            db.get_column_string(1, row.column_name);
            db.get_column_string(2, row.property);
            accepted.push_back(std::move(row));
        }
    }
    for (const accepted_row& row : accepted) {
        util::dm_assoc_node& entry = *out.add_node();
        entry.set_int("row_pos", row.row_pos);
        entry.set_string("column_name", row.column_name);
        entry.add_node("property")->from_string(row.property);
    }
}

// An empty name is passed on as a null pointer, so that the overload does not receive an empty
// string as a name to match. The local vector lives until that call returns, which the pointer to
// it needs.
void dm_persistent_data_manager::delete_cell_property_data(const std::string& proxy_id,
                                                           const std::string& column_name,
                                                           const std::string& type_name) {
    const std::vector<std::string> columns{column_name};
    delete_cell_property_data(proxy_id, column_name.empty() ? nullptr : &columns,
                              type_name.empty() ? nullptr : &type_name);
}

}  // namespace qel::dm::persistent
