// Contiguous copies of the columns of large column files, kept between requests.
//
// A column file keeps each row's cells together in one record, so a scan of one column touches
// every byte of every record: at 16-byte records a 4-byte column moves four times its own bytes
// through the memory bus. A copy holds one column's cells one after another, exactly the bytes of
// the file (missing values included), so that later scans of the column read 4 or 8 bytes a row.
//
// Copies are made by the bulk run reads of dm_kcf_file and filled by them as they pass, one block
// of block_rows rows at a time: the first reader of a block copies the whole block out of the
// mapping into the copy (claim, then publish), readers that meet a block being filled read the
// mapping as before, and readers of a filled block read the copy. A scan therefore fills the copy
// at about the cost of the scan itself, and no reader ever waits for another. A category block
// whose ids break the file's dictionary is never filled: its readers keep reading the mapping,
// which reports the fault as before.
//
// Copies are found by the identity of their file (device, inode, size and modification time, as
// the reader measured it when it opened the file) and the column's position: a replaced, grown or
// touched file has another identity, and its older copies are dropped as soon as the new identity
// is met. Only files of at least min_file_bytes whose records are at least three times as
// wide as the column's cell are copied: smaller files stay in the processor caches, and a copy
// that saves less than two thirds of the bytes read saves little time (measured: an integer
// column of 16-byte records scans 2.2 times faster from its copy, a real column 1.05 times). The
// cache holds at most max_bytes bytes of copies (their full size, filled or not), least recently
// used out first; a copy larger than the bound is not made. A bound of 0 (the default) turns the
// cache off and empties it: the server sets its bounds at start.
//
// Copies are shared: a table holds the copies of its columns for as long as it lives, also when
// the cache lets go of them meanwhile.
//
// Thread safety: every function may be called from any thread; a copy's blocks are claimed and
// published atomically (a published block's cells are never written again).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qel/dm/platform/dm_file_mapping.h"

namespace qel::dm::kcf {

class dm_kcf_column_copy {
  public:
    static constexpr size_t block_rows = 65536;

    // Room for rows cells of cell_size bytes (4 or 8), none filled. Memory is committed only as
    // blocks are filled.
    dm_kcf_column_copy(size_t rows, uint64_t cell_size);
    dm_kcf_column_copy(const dm_kcf_column_copy&) = delete;
    dm_kcf_column_copy& operator=(const dm_kcf_column_copy&) = delete;

    size_t row_num() const { return m_rows; }
    uint64_t cell_size() const { return m_cell_size; }
    uint64_t byte_size() const { return m_rows * m_cell_size; }
    size_t block_num() const { return (m_rows + block_rows - 1) / block_rows; }
    // Rows of block b (block_rows but for the last block).
    size_t block_length(size_t b) const;

    // The cells of block b once published, else null.
    const char* filled(size_t b) const {
        return m_states[b].load(std::memory_order_acquire) == filled_state ? block_cells(b)
                                                                           : nullptr;
    }
    // Claims block b for filling: its cells to write into, or null when it is filled, being
    // filled or refused. The claimer calls publish, release or refuse next.
    char* claim(size_t b);
    // The claimed block's cells are complete: readers may use them from now on.
    const char* publish(size_t b);
    // The fill failed (the file could not be read): the block is empty again.
    void release(size_t b);
    // The block's cells break the file's format: it is never filled.
    void refuse(size_t b);
    size_t filled_block_num() const;

  private:
    static constexpr uint8_t empty_state = 0;
    static constexpr uint8_t claimed_state = 1;
    static constexpr uint8_t filled_state = 2;
    static constexpr uint8_t refused_state = 3;

    char* block_cells(size_t b) const { return m_cells.get() + b * block_rows * m_cell_size; }

    size_t m_rows;
    uint64_t m_cell_size;
    std::unique_ptr<char[]> m_cells;
    std::unique_ptr<std::atomic<uint8_t>[]> m_states;
};

namespace column_copy_cache {

using platform::dm_file_identity;

// Sets the bounds (and drops copies beyond them); max_bytes 0 turns the cache off and empties it.
void set_limits(uint64_t max_bytes, uint64_t min_file_bytes);
// The copy of column col of the file with this identity, made when missing; null when the cache
// is off, the file is smaller than min_file_bytes, its records are less than three cells wide, or
// the copy would not fit the bound.
std::shared_ptr<dm_kcf_column_copy> get(const dm_file_identity& identity, size_t col, size_t rows,
                                        uint64_t cell_size, uint64_t record_size);
// Drops every copy (copies in use live on with their tables).
void clear();

struct dm_column_copy_cache_stats {
    size_t entries = 0;
    uint64_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
};
dm_column_copy_cache_stats stats();

}  // namespace column_copy_cache

}  // namespace qel::dm::kcf
