/*
 * Serves typed reads of a memory-mapped table whose cells lie in fixed-size records, as single
 * cells, runs of rows or lists of rows. Readers for the columns are made on first use; a category
 * reader needs the earlier ones, because each dictionary starts where the previous one ends. Bulk
 * reads prefer a cached copy of the column, filled block by block with packed cells, and fall back
 * to the records where a block cannot be had. Cells taken from the mapping count only once
 * check_intact has passed, since a file that shrank reads as zeros.
 */
#include "qel/dm/kcf/dm_kcf_file.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/kcf/dm_kcf_gather.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::kcf {

namespace {

// The present flags of a bulk read, from the copied values.
void mark_present_ints(const int32_t* v, size_t n, uint8_t* present) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i) present[i] = !is_kcf_missing_int(v[i]);
}

void mark_present_doubles(const double* v, size_t n, uint8_t* present) {
    for (size_t i = 0; i < n; ++i) present[i] = !is_kcf_missing_double(v[i]);
}

// The ids a category column's cells may hold.
uint32_t category_id_limit(const dm_kcf_category_column& column) {
    // The cap of 2^31 lets one unsigned comparison reject both kinds of bad id. As uint32 a
    // negative id is at least 2^31, for example -1 becomes 4294967295, so it is never below the
    // limit.
    return static_cast<uint32_t>(std::min<uint64_t>(column.get_entry_num(), uint64_t{1} << 31));
}

// The cell of row in the copy when its block is filled, else null.
inline const char* copied_cell(const dm_kcf_column_copy* copy, size_t row) {
    // Only looks and does not fill: null means that the caller must read the records itself.
    // Within a block the cells are packed, so with 4-byte cells the row 5 places into its block
    // starts at byte 20.
    if (copy == nullptr) return nullptr;
    const char* cells = copy->filled(row / dm_kcf_column_copy::block_rows);
    return cells ? cells + (row % dm_kcf_column_copy::block_rows) * copy->cell_size() : nullptr;
}

// The cell of row: from the copy when its block is filled, else from the records.
inline const char* copied_or_mapped_cell(const dm_kcf_column_copy* copy,
                                         const dm_kcf_column& column, size_t row) {
    // Does no check of the value, so it suits ints and doubles. Category ids taken from the
    // records must go through read_category_id instead.
    const char* cell = copied_cell(copy, row);
    return cell ? cell : column.cell(row);
}

}  // namespace

dm_kcf_file::dm_kcf_file(const std::string& url) : m_url(url) {
    // Checked against the table folders before anything is opened.
    const std::string path = util::dm_server_state::table_file_path(url);
    // The data mapping measures the file once; the header is read through it and its handles are
    // released again, so that opening a table costs one small read.
    m_mmf = std::make_unique<util::dm_mmf>(path);
    m_meta_info = std::make_unique<dm_kcf_file_meta_info>(path, *m_mmf);
    // The three lists have one slot per column and start empty; readers and copies are made when a
    // column is first read, so columns that are not used cost nothing more.
    m_columns.resize(m_meta_info->get_column_num());
    m_copies.resize(m_meta_info->get_column_num());
    m_copy_sought.resize(m_meta_info->get_column_num());
}

// The readers were given a reference to the mapping, so they have to go before it; the mapping is
// released last.
dm_kcf_file::~dm_kcf_file() {
    m_copies.clear();
    m_columns.clear();
    m_meta_info.reset();
    m_mmf.reset();
}

int dm_kcf_file::get_datasource_type() const {
    return datasource::kcf_datasource_type;
}

size_t dm_kcf_file::get_row_num() const {
    return m_meta_info->get_row_num();
}

size_t dm_kcf_file::get_column_num() const {
    return m_meta_info->get_column_num();
}

table::dm_column_type_t dm_kcf_file::get_column_type(size_t col) const {
    if (col >= m_meta_info->get_column_num()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "column index=" + std::to_string(col));
    }
    return static_cast<table::dm_column_type_t>(m_meta_info->get_column_types()[col]);
}

bool dm_kcf_file::has_aux_names() const {
    return false;
}

// Leaves the output string untouched.
bool dm_kcf_file::get_aux_name(size_t, std::string&) const {
    return false;
}

bool dm_kcf_file::has_column_names() const {
    return true;
}

// Either fills the name or throws for a bad index; it does not return false.
bool dm_kcf_file::get_column_name(size_t col, std::string& out) const {
    if (col >= m_meta_info->get_column_num()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "column index=" + std::to_string(col));
    }
    out = m_meta_info->get_column_names()[col];
    return true;
}

// A linear search for the exact name; if two columns share a name, the first is found.
size_t dm_kcf_file::get_column_index(const std::string& name) const {
    const auto& names = m_meta_info->get_column_names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    throw util::dm_exception(util::DM_RPC_COLUMN_NAME_IS_INVALID, "column name=" + name);
}

void dm_kcf_file::check_row(size_t row) const {
    if (row >= m_meta_info->get_row_num()) {
        throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                 "row index=" + std::to_string(row));
    }
}

// Expects an index already checked and a column that is not a category: any type but double gets
// the int reader. The slot is shared with category_column, which casts what it finds there, so a
// category column must not come through here.
dm_kcf_column& dm_kcf_file::value_column(size_t col) {
    std::unique_ptr<dm_kcf_column>& slot = m_columns[col];
    if (!slot) {
        // The position of the column's cell in row 0; later rows follow at steps of one record.
        // With rows starting at 100, a column offset of 8 and records of 16 bytes, the cell of row
        // 2 lies at 100 + 8 + 2 * 16 = 140.
        const uint64_t offset =
            m_meta_info->get_row_offset() + m_meta_info->get_column_offsets()[col];
        const uint64_t record = m_meta_info->get_record_size();
        if (m_meta_info->get_column_types()[col] == table::double_t) {
            slot = std::make_unique<dm_kcf_double_column>(*m_mmf, record, offset);
        } else {
            slot = std::make_unique<dm_kcf_int_column>(*m_mmf, record, offset);
        }
    }
    return *slot;
}

// The start of a dictionary is found by walking the category columns before it, so the first call
// for a column also loads the dictionaries of the earlier ones. Like value_column, it expects a
// checked index and type.
dm_kcf_category_column& dm_kcf_file::category_column(size_t col) {
    // A reader exists only once it and every category reader before it were made and loaded, so
    // the walk over the earlier dictionaries is needed only the first time.
    if (m_columns[col]) return static_cast<dm_kcf_category_column&>(*m_columns[col]);
    const auto& types = m_meta_info->get_column_types();
    const auto& offsets = m_meta_info->get_column_offsets();
    uint64_t dictionary = m_meta_info->get_dictionary_offset();
    for (size_t i = 0; i <= col; ++i) {
        if (types[i] != table::category_t) continue;
        if (!m_columns[i]) {
            auto reader = std::make_unique<dm_kcf_category_column>(
                *m_mmf, m_meta_info->get_record_size(), m_meta_info->get_row_offset() + offsets[i],
                dictionary);
            // Loaded before it is stored: if loading throws, the slot stays empty and a later call
            // tries again, rather than finding a reader without its dictionary.
            reader->load_dictionary();
            m_columns[i] = std::move(reader);
        }
        const auto& reader = static_cast<const dm_kcf_category_column&>(*m_columns[i]);
        // A dictionary at 1000 with a length of 50 puts the next category column's dictionary at
        // 1050.
        dictionary = reader.get_dictionary_offset() + reader.get_dictionary_length();
    }
    return static_cast<dm_kcf_category_column&>(*m_columns[col]);
}

// Reads one id from the records, not from the copy, and throws if the dictionary has no such
// entry, so callers can use the result as an index directly.
int32_t dm_kcf_file::read_category_id(dm_kcf_category_column& column, size_t row, size_t col) {
    int32_t id = 0;
    std::memcpy(&id, column.cell(row), sizeof id);
    // Has to come before the id is judged: lost bytes read as zeros, and id 0 would pass as a
    // valid entry.
    m_mmf->check_intact();
    if (id < 0 || static_cast<size_t>(id) >= column.get_entry_num()) {
        throw util::dm_mmf::invalid_file(
            m_meta_info->get_path(),
            "reason=category id outside dictionary column=" + std::to_string(col) +
                " row=" + std::to_string(row) + " id=" + std::to_string(id));
    }
    return id;
}

// A missing cell returns false, but out still receives the stored marker, so callers must look at
// the result before using the value.
bool dm_kcf_file::get_int(size_t row, size_t col, int64_t& out) {
    check_column_type(col, table::int_t);
    check_row(row);
    int32_t v = 0;
    std::memcpy(&v, value_column(col).cell(row), sizeof v);
    m_mmf->check_intact();
    out = v;
    return !is_kcf_missing_int(v);
}

bool dm_kcf_file::get_double(size_t row, size_t col, double& out) {
    check_column_type(col, table::double_t);
    check_row(row);
    // memcpy, because a cell's place in the record need not be aligned for a double.
    std::memcpy(&out, value_column(col).cell(row), sizeof out);
    m_mmf->check_intact();
    return !is_kcf_missing_double(out);
}

// Reads no cell: once the type check has passed, it returns false and leaves the output as it was.
// The getters for bool, timestamp and binary work the same way.
bool dm_kcf_file::get_string(size_t, size_t col, std::string&) {
    check_column_type(col, table::string_t);
    return false;
}

bool dm_kcf_file::get_category_value(size_t row, size_t col, std::string& out) {
    check_column_type(col, table::category_t);
    // Checked before the reader is fetched, so a bad row index does not cause dictionaries to be
    // loaded.
    check_row(row);
    dm_kcf_category_column& column = category_column(col);
    out = column.get_entry(static_cast<size_t>(read_category_id(column, row, col)));
    return true;
}

// Not just a lookup: the first call for a column may load its dictionary and those of the category
// columns before it.
size_t dm_kcf_file::get_category_num(size_t col) {
    check_column_type(col, table::category_t);
    return category_column(col).get_entry_num();
}

// There is no missing state for a category cell here: the call returns true or throws.
bool dm_kcf_file::get_category_id(size_t row, size_t col, int& out) {
    check_column_type(col, table::category_t);
    check_row(row);
    out = read_category_id(category_column(col), row, col);
    return true;
}

bool dm_kcf_file::get_category_id_value(size_t col, int id, std::string& out) {
    check_column_type(col, table::category_t);
    dm_kcf_category_column& column = category_column(col);
    // Here the id comes from the caller and not from the file, so an unknown one is answered with
    // false rather than reported as a damaged file.
    if (id < 0 || static_cast<size_t>(id) >= column.get_entry_num()) return false;
    out = column.get_entry(static_cast<size_t>(id));
    return true;
}

bool dm_kcf_file::get_bool(size_t, size_t col, bool&) {
    check_column_type(col, table::bool_t);
    return false;
}

bool dm_kcf_file::get_timestamp(size_t, size_t col, int64_t&) {
    check_column_type(col, table::timestamp_t);
    return false;
}

bool dm_kcf_file::get_binary_uri_value(size_t, size_t col, std::string&) {
    check_column_type(col, table::binary_t);
    return false;
}

// Splits a run into pieces that each lie within one window of the mapping and calls visit with the
// first cell, the number of rows and their position counted from first_row. The cells in a piece
// are one record apart. What visit has gathered may be used only after this returns, because the
// check for lost bytes comes at the end.
template <typename Visit>
void dm_kcf_file::for_each_piece(dm_kcf_column& column, uint64_t cell_size, size_t first_row,
                                 size_t count, Visit&& visit) {
    const uint64_t record = column.get_record_size();
    util::dm_mmf& mmf = column.get_mmf();
    size_t done = 0;
    while (done < count) {
        // The last cell needs only its own bytes, not a whole record. With 100 bytes available,
        // 4-byte cells and 24-byte records, (100 - 4) / 24 + 1 = 5 rows fit, the last at bytes 96
        // to 99.
        uint64_t available = 0;
        const char* p = mmf.get_pointer(column.cell_offset(first_row + done), available);
        // Rows whose whole cell lies inside the current window; a window reaches at least one
        // unit (>= one page) past any offset it serves, so there is always at least one.
        size_t rows =
            available >= cell_size ? static_cast<size_t>((available - cell_size) / record) + 1 : 0;
        // With no rows done would not advance and the loop would not end, so this case is an
        // error.
        if (rows == 0) {
            throw util::dm_mmf::invalid_file(
                m_meta_info->get_path(),
                "reason=cell beyond end of window row=" + std::to_string(first_row + done));
        }
        if (rows > count - done) rows = count - done;
        visit(p, rows, done);
        done += rows;
    }
    // A window that lost bytes under it was read as zeros: the run is not to be trusted.
    mmf.check_intact();
}

// Null is a valid answer, meaning that the column has no copy. That is why a separate flag records
// that the cache was asked; without it each read would ask again. The returned pointer is kept
// alive by m_copies.
dm_kcf_column_copy* dm_kcf_file::column_copy(size_t col, uint64_t cell_size) {
    if (!m_copy_sought[col]) {
        m_copy_sought[col] = 1;
        m_copies[col] =
            column_copy_cache::get(m_mmf->get_identity(), col, m_meta_info->get_row_num(),
                                   cell_size, m_meta_info->get_record_size());
    }
    return m_copies[col].get();
}

// Gathers a whole block from the records into cells; the block's own length is used because the
// last one can be shorter. Returns false when a category id lies outside the dictionary, and
// throws when the mapping lost bytes.
bool dm_kcf_file::fill_block(dm_kcf_column& column, size_t col, const dm_kcf_column_copy& copy,
                             size_t b, char* cells) {
    const uint64_t record = column.get_record_size();
    const auto type = static_cast<table::dm_column_type_t>(m_meta_info->get_column_types()[col]);
    const uint32_t limit = type == table::category_t
                               ? category_id_limit(static_cast<dm_kcf_category_column&>(column))
                               : 0;
    bool sound = true;
    for_each_piece(column, copy.cell_size(), b * dm_kcf_column_copy::block_rows,
                   copy.block_length(b), [&](const char* p, size_t rows, size_t at) {
                       if (type == table::double_t) {
                           gather_double(p, record, rows, reinterpret_cast<double*>(cells) + at);
                       } else if (type == table::int_t) {
                           gather_int32(p, record, rows, reinterpret_cast<int32_t*>(cells) + at);
                       } else {
                           // &= still gathers each piece after a bad one and keeps the failure, so
                           // a later good piece cannot hide it.
                           sound &= gather_category_ids(
                               p, record, rows, reinterpret_cast<int32_t*>(cells) + at, limit);
                       }
                   });
    return sound;
}

// Gives the packed cells of block b, filling them first if this caller obtains the claim. Each
// claim ends in one of three ways: published when filled and sound, refused when an id is bad,
// released when the fill throws. Null is not an error; it tells the caller to read those rows from
// the records.
const char* dm_kcf_file::filled_or_claimed(dm_kcf_column& column, size_t col,
                                           dm_kcf_column_copy& copy, size_t b) {
    if (const char* cells = copy.filled(b)) return cells;
    char* claimed = copy.claim(b);
    if (claimed == nullptr) return nullptr;  // being filled by another reader, or refused
    bool sound = false;
    try {
        sound = fill_block(column, col, copy, b, claimed);
    } catch (...) {
        // Gives the claim back before the exception travels on; otherwise the block would stay
        // claimed with nobody filling it.
        copy.release(b);
        throw;
    }
    if (!sound) {
        // A refused block can no longer be claimed, so later reads go straight to the records,
        // where the bad id is found and reported with its row.
        copy.refuse(b);
        return nullptr;
    }
    return copy.publish(b);
}

// Decides whether copying whole blocks pays off for a list of rows. Fewer than 64 rows, or rows
// spread too thinly, are left to the records. 1000 rows across a span of 50000 give 50 and are
// filled; across 100000 they give 100 and are not.
void dm_kcf_file::fill_blocks_of(dm_kcf_column& column, size_t col, dm_kcf_column_copy* copy,
                                 const size_t* rows, size_t count) {
    if (copy == nullptr || count < 64) return;
    // The rows may come in any order, so both ends are searched for. Reading rows[0] relies on the
    // count test above.
    size_t lo = rows[0], hi = rows[0];
    for (size_t i = 1; i < count; ++i) {
        lo = std::min(lo, rows[i]);
        hi = std::max(hi, rows[i]);
    }
    if ((hi - lo) / count > 64) return;
    constexpr size_t block_rows = dm_kcf_column_copy::block_rows;
    for (size_t b = lo / block_rows; b <= hi / block_rows; ++b) {
        // The result is dropped on purpose: a block that could not be filled is noticed later,
        // when the lookup of its cells gives null.
        filled_or_claimed(column, col, *copy, b);
    }
}

// Like for_each_piece, but takes each block from the copy where it can. visit is also given the
// stride, which is the cell size for packed cells and the record size for the records, so one
// visitor handles both. Even a short run fills each whole block it touches.
template <typename Visit>
void dm_kcf_file::for_each_run_piece(dm_kcf_column& column, size_t col, uint64_t cell_size,
                                     size_t first_row, size_t count, Visit&& visit) {
    const uint64_t record = column.get_record_size();
    dm_kcf_column_copy* copy = column_copy(col, cell_size);
    if (!copy) {
        for_each_piece(column, cell_size, first_row, count,
                       [&](const char* p, size_t rows, size_t at) { visit(p, record, rows, at); });
        return;
    }
    constexpr size_t block_rows = dm_kcf_column_copy::block_rows;
    size_t done = 0;
    while (done < count) {
        const size_t row = first_row + done;
        const size_t b = row / block_rows;
        const size_t block_first = b * block_rows;
        // Stops at the end of the block or of the run, whichever comes first. If blocks had 1000
        // rows, 1500 rows from row 900 would be taken as 100, 1000 and 400.
        const size_t rows = std::min(block_first + copy->block_length(b), first_row + count) - row;
        const char* cells = filled_or_claimed(column, col, *copy, b);
        if (cells) {
            visit(cells + (row - block_first) * cell_size, cell_size, rows, done);
        } else {
            // The inner call counts from its own start, so done is added to give visit the
            // position within the whole run.
            for_each_piece(column, cell_size, row, rows, [&](const char* p, size_t n, size_t at) {
                visit(p, record, n, done + at);
            });
        }
        done += rows;
    }
    // Reads of the records that met a shrunk file still fail, as without the copy.
    m_mmf->check_intact();
}

// Returns the number of missing cells, which keep their stored marker in out. present may be null;
// otherwise it gets 1 for a value and 0 for a missing cell.
size_t dm_kcf_file::read_int32_run(size_t col, size_t first_row, size_t count, int32_t* out,
                                   uint8_t* present) {
    check_column_type(col, table::int_t);
    check_row_run(first_row, count, m_meta_info->get_row_num());
    // An empty run ends here, before a reader or a copy is created.
    if (count == 0) return 0;
    dm_kcf_column& column = value_column(col);
    size_t missing = 0;
    for_each_run_piece(column, col, kcf_int_cell_size, first_row, count,
                       [&](const char* p, uint64_t stride, size_t rows, size_t at) {
                           missing += gather_int32(p, stride, rows, out + at);
                       });
    if (present) mark_present_ints(out, count, present);
    return missing;
}

size_t dm_kcf_file::read_int64_run(size_t col, size_t first_row, size_t count, int64_t* out,
                                   uint8_t* present) {
    check_column_type(col, table::int_t);
    check_row_run(first_row, count, m_meta_info->get_row_num());
    if (count == 0) return 0;
    dm_kcf_column& column = value_column(col);
    // One pass: the copy, the count of missing cells and the flags together.
    size_t missing = 0;
    for_each_run_piece(column, col, kcf_int_cell_size, first_row, count,
                       [&](const char* p, uint64_t stride, size_t rows, size_t at) {
                           int64_t* o = out + at;
                           size_t m = 0;
                           // The test for flags stands outside the loops, so it is made once per
                           // piece and not once per cell. In both loops a missing cell is widened
                           // to 64 bits with its marker's value, so callers need the flags or the
                           // marker to recognise it.
                           if (present) {
                               uint8_t* f = present + at;
                               for (size_t i = 0; i < rows; ++i, p += stride) {
                                   int32_t v;
                                   std::memcpy(&v, p, sizeof v);
                                   o[i] = v;
                                   f[i] = !is_kcf_missing_int(v);
                                   m += is_kcf_missing_int(v);
                               }
                           } else {
                               for (size_t i = 0; i < rows; ++i, p += stride) {
                                   int32_t v;
                                   std::memcpy(&v, p, sizeof v);
                                   o[i] = v;
                                   m += is_kcf_missing_int(v);
                               }
                           }
                           missing += m;
                       });
    return missing;
}

size_t dm_kcf_file::read_double_run(size_t col, size_t first_row, size_t count, double* out,
                                    uint8_t* present) {
    check_column_type(col, table::double_t);
    check_row_run(first_row, count, m_meta_info->get_row_num());
    if (count == 0) return 0;
    dm_kcf_column& column = value_column(col);
    size_t missing = 0;
    for_each_run_piece(column, col, kcf_double_cell_size, first_row, count,
                       [&](const char* p, uint64_t stride, size_t rows, size_t at) {
                           missing += gather_double(p, stride, rows, out + at);
                       });
    // Done in a second pass over out, after the cells have been gathered without gaps between
    // them.
    if (present) mark_present_doubles(out, count, present);
    return missing;
}

// All ids are gathered first and only a verdict is kept; the search for the culprit runs just when
// something was wrong, so sound data pays nothing for the error message.
void dm_kcf_file::read_category_id_run(size_t col, size_t first_row, size_t count, int32_t* out) {
    check_column_type(col, table::category_t);
    check_row_run(first_row, count, m_meta_info->get_row_num());
    if (count == 0) return;
    dm_kcf_category_column& column = category_column(col);
    const uint32_t limit = category_id_limit(column);
    bool sound = true;
    for_each_run_piece(column, col, kcf_category_cell_size, first_row, count,
                       [&, limit](const char* p, uint64_t stride, size_t rows, size_t at) {
                           sound &= gather_category_ids(p, stride, rows, out + at, limit);
                       });
    if (sound) return;
    // Finds the first bad id to name its row. Only the rows asked for count: a bad id elsewhere in
    // the same block makes the block refused but does not fail this read.
    for (size_t i = 0; i < count; ++i) {
        if (static_cast<uint32_t>(out[i]) >= limit) {
            throw util::dm_mmf::invalid_file(
                m_meta_info->get_path(),
                "reason=category id outside dictionary column=" + std::to_string(col) +
                    " row=" + std::to_string(first_row + i) + " id=" + std::to_string(out[i]));
        }
    }
}

// The rows may be unordered or repeated, since each is looked up by itself and its result goes to
// the same position in out.
size_t dm_kcf_file::read_int64_at(size_t col, const size_t* rows, size_t count, int64_t* out,
                                  uint8_t* present) {
    check_column_type(col, table::int_t);
    check_rows(rows, count, m_meta_info->get_row_num());
    if (count == 0) return 0;
    dm_kcf_column& column = value_column(col);
    dm_kcf_column_copy* copy = column_copy(col, kcf_int_cell_size);
    // Comes before the loop, because the lookups there only use blocks that are already filled.
    fill_blocks_of(column, col, copy, rows, count);
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        int32_t v;
        std::memcpy(&v, copied_or_mapped_cell(copy, column, rows[i]), sizeof v);
        out[i] = v;
        missing += is_kcf_missing_int(v);
        if (present) present[i] = !is_kcf_missing_int(v);
    }
    m_mmf->check_intact();  // a window the loop left behind keeps its damage on record
    return missing;
}

size_t dm_kcf_file::read_double_at(size_t col, const size_t* rows, size_t count, double* out,
                                   uint8_t* present) {
    check_column_type(col, table::double_t);
    check_rows(rows, count, m_meta_info->get_row_num());
    if (count == 0) return 0;
    dm_kcf_column& column = value_column(col);
    dm_kcf_column_copy* copy = column_copy(col, kcf_double_cell_size);
    fill_blocks_of(column, col, copy, rows, count);
    size_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(&out[i], copied_or_mapped_cell(copy, column, rows[i]), sizeof(double));
        const bool has = !is_kcf_missing_double(out[i]);
        missing += has ? 0 : 1;
        if (present) present[i] = has;
    }
    // The loop may have read some cells from the mapping, so the values are returned only if no
    // bytes were lost.
    m_mmf->check_intact();
    return missing;
}

// Does not use copied_or_mapped_cell, because an id from the records has yet to be checked against
// the dictionary. No check_intact follows the loops, as read_category_id makes that check for each
// cell it reads.
void dm_kcf_file::read_category_id_at(size_t col, const size_t* rows, size_t count, int32_t* out) {
    check_column_type(col, table::category_t);
    check_rows(rows, count, m_meta_info->get_row_num());
    if (count == 0) return;
    dm_kcf_category_column& column = category_column(col);
    dm_kcf_column_copy* copy = column_copy(col, kcf_category_cell_size);
    if (!copy) {
        for (size_t i = 0; i < count; ++i) out[i] = read_category_id(column, rows[i], col);
        return;
    }
    fill_blocks_of(column, col, copy, rows, count);
    // Ids of filled blocks were checked against the dictionary when the block was filled.
    for (size_t i = 0; i < count; ++i) {
        if (const char* cell = copied_cell(copy, rows[i])) {
            std::memcpy(&out[i], cell, sizeof(int32_t));
        } else {
            out[i] = read_category_id(column, rows[i], col);
        }
    }
}

}  // namespace qel::dm::kcf
