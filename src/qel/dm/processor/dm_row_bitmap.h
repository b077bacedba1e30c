// dm_row_bitmap: an ascending list of row positions below a bound (the universe: a table's row
// count) kept as one bit per position, the compact form of a dense row list (a filter's result
// that keeps more than one row in 64: 1 bit a row of the table instead of 8 bytes a kept row).
//
// The words are written first (set, or words() by an engine whose threads each write whole words
// of their own), then finish() counts them. After finish() the bitmap is read only:
// - size(): the number of rows; select(k): the k-th row (k < size());
// - copy(from, count, out): rows from..from+count-1 into out, as select would give them
//   (count <= size() - from);
// - position_of(row): the row's position in the list, when the row is in it;
// - append_to(out): the whole list appended to a vector.
// A position's lookup finds its block of 512 rows through a table of the rows before each block
// (8 bytes a block), then counts bits within the block; copy decodes from there on.
//
// Thread safety: concurrent readers after finish(); the writers' words must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::dm::processor {

class dm_row_bitmap {
  public:
    dm_row_bitmap() = default;
    explicit dm_row_bitmap(size_t universe);
    // Every row of the universe, finished.
    static dm_row_bitmap all(size_t universe);

    size_t universe() const { return m_universe; }
    uint64_t* words() { return m_words.data(); }
    const uint64_t* words() const { return m_words.data(); }
    size_t word_count() const { return m_words.size(); }
    void set(size_t row) { m_words[row >> 6] |= uint64_t{1} << (row & 63); }
    void finish();

    size_t size() const { return m_size; }
    size_t select(size_t k) const;
    void copy(size_t from, size_t count, size_t* out) const;
    std::optional<size_t> position_of(size_t row) const;
    void append_to(std::vector<size_t>& out) const;
    uint64_t bytes() const;

  private:
    static constexpr size_t block_words = 8;
    size_t m_universe = 0;
    size_t m_size = 0;
    std::vector<uint64_t> m_words;
    std::vector<uint64_t> m_before;  // per block: the rows in the blocks before it
};

using dm_shared_bitmap = std::shared_ptr<const dm_row_bitmap>;

}  // namespace qel::dm::processor
