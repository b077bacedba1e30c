/*
 * Keeps a set of row numbers as bits in 64-bit words, beside a running count taken every 8 words,
 * so that a rank leads to its row and a row to its rank without counting from the first word.
 * finish() builds those counts; select, copy and position_of start from them. A later write to the
 * words does not update them, so finish() has to come after the last one.
 */
#include "qel/dm/processor/dm_row_bitmap.h"

#include <algorithm>
#include <bit>

namespace qel::dm::processor {

dm_row_bitmap::dm_row_bitmap(size_t universe)
    : m_universe(universe), m_words((universe + 63) / 64, 0) {}

dm_row_bitmap dm_row_bitmap::all(size_t universe) {
    dm_row_bitmap rows(universe);
    // Whole words are filled: for a universe of 70 the second word gets 58 bits too many, which
    // finish() masks down to the low 6 before it counts.
    std::fill(rows.m_words.begin(), rows.m_words.end(), ~uint64_t{0});
    rows.finish();
    return rows;
}

void dm_row_bitmap::finish() {
    // Bits beyond the universe are not rows.
    if (m_universe % 64 != 0) m_words.back() &= (uint64_t{1} << (m_universe % 64)) - 1;
    const size_t blocks = (m_words.size() + block_words - 1) / block_words;
    m_before.assign(blocks, 0);
    uint64_t total = 0;
    for (size_t b = 0; b < blocks; ++b) {
        m_before[b] = total;
        const size_t end = std::min(m_words.size(), (b + 1) * block_words);
        for (size_t w = b * block_words; w < end; ++w) total += std::popcount(m_words[w]);
    }
    m_size = static_cast<size_t>(total);
}

size_t dm_row_bitmap::select(size_t k) const {
    size_t row = 0;
    copy(k, 1, &row);
    return row;
}

void dm_row_bitmap::copy(size_t from, size_t count, size_t* out) const {
    if (count == 0) return;
    // The block holding row number `from`: the last block with fewer rows before it.
    const auto after = std::upper_bound(m_before.begin(), m_before.end(), from);
    // m_before starts with 0, so the subtraction cannot wrap. Blocks without rows repeat a count
    // and are skipped: with {0, 5, 5, 9} and from 5, block 2 is chosen and left is 0.
    const size_t block = static_cast<size_t>(after - m_before.begin()) - 1;
    size_t left = from - m_before[block];
    size_t w = block * block_words;
    // No end test: from must be below size(), or the loop runs past the last word.
    for (;; ++w) {
        const size_t bits = static_cast<size_t>(std::popcount(m_words[w]));
        if (left < bits) break;
        left -= bits;
    }
    uint64_t word = m_words[w];
    // Each step clears the lowest set bit: 10110 with one row to skip becomes 10100, so bit 2
    // comes next.
    for (; left > 0; --left) word &= word - 1;  // the rows before `from` in its word
    for (size_t i = 0; i < count; ++i) {
        while (word == 0) word = m_words[++w];
        out[i] = w * 64 + static_cast<size_t>(std::countr_zero(word));
        word &= word - 1;
    }
}

std::optional<size_t> dm_row_bitmap::position_of(size_t row) const {
    if (row >= m_universe) return std::nullopt;
    const size_t w = row >> 6;
    const uint64_t bit = uint64_t{1} << (row & 63);
    if ((m_words[w] & bit) == 0) return std::nullopt;
    // For row 130 this adds the rows before block 0, those in words 0 and 1, and bits 0 and 1 of
    // word 2.
    size_t position = static_cast<size_t>(m_before[w / block_words]);
    for (size_t v = w / block_words * block_words; v < w; ++v) {
        position += static_cast<size_t>(std::popcount(m_words[v]));
    }
    return position + static_cast<size_t>(std::popcount(m_words[w] & (bit - 1)));
}

void dm_row_bitmap::append_to(std::vector<size_t>& out) const {
    out.reserve(out.size() + m_size);
    for (size_t w = 0; w < m_words.size(); ++w) {
        for (uint64_t word = m_words[w]; word != 0; word &= word - 1) {
            out.push_back(w * 64 + static_cast<size_t>(std::countr_zero(word)));
        }
    }
}

uint64_t dm_row_bitmap::bytes() const {
    return sizeof(*this) + (m_words.capacity() + m_before.capacity()) * sizeof(uint64_t);
}

}  // namespace qel::dm::processor
