// dm_key_bins: the bin of each row of a batch by a list of keys of one column: bin k holds the
// rows whose value equals keys[k] (the first equal key when keys repeat); every other row, and
// every missing or NaN cell, is in no bin (size()). The keys are texts for a category column,
// decided once per dictionary entry of the table (prepare), and numbers for an int_t or double_t
// column.
//
// Thread safety: none; each thread prepares a copy of its own for its own table object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/table/dm_table.h"

namespace qel::dm::processor::accumulator {

class dm_key_bins {
  public:
    dm_key_bins() = default;
    // type: the column's type; number_keys for a numeric column, text_keys for a category one.
    dm_key_bins(int type, std::vector<double> number_keys, std::vector<std::string> text_keys);

    size_t size() const { return m_type == table::category_t ? m_texts.size() : m_numbers.size(); }
    // Decides the texts of the column's dictionary (category columns; else nothing to do).
    void prepare(table::dm_table& table, size_t col);
    // out[i]: the bin of rows[i] (i < count <= batch_rows), size() when none. Category columns
    // must have been prepared with the same table.
    void bins(table::dm_table& table, size_t col, const size_t* rows, size_t count,
              uint32_t* out) const;

  private:
    int m_type = 0;
    std::vector<double> m_numbers;
    // The numeric keys in ascending order with the bin of each (the first equal key's), for a
    // search a row instead of a scan of every key.
    struct number_key {
        double value;
        uint32_t bin;
    };
    std::vector<number_key> m_sorted;
    std::vector<std::string> m_texts;
    std::vector<uint32_t> m_bin_of_id;  // per dictionary entry
};

}  // namespace qel::dm::processor::accumulator
