// Per-column readers of a column file, made on the first read of their column.
//
// A reader knows where its column's cell of row 0 lies and the record size; the cell of row r is
// r x S bytes further. The category reader also loads its column's dictionary once: a line with
// the entry count n, then n lines "id,text" (any order; ids without a line keep an empty text).
// A dictionary whose count, ids or texts break the format fails with DM_RPC_FILEPATH_IS_INVALID.
//
// Thread safety: none (owned by one dm_kcf_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/util/dm_mmf.h"

namespace qel::dm::kcf {

class dm_kcf_column {
  public:
    dm_kcf_column(util::dm_mmf& mmf, uint64_t record_size, uint64_t row0_offset)
        : m_mmf(mmf), m_record_size(record_size), m_row0_offset(row0_offset) {}
    virtual ~dm_kcf_column();
    dm_kcf_column(const dm_kcf_column&) = delete;
    dm_kcf_column& operator=(const dm_kcf_column&) = delete;

    // The cell of row (the row must be a row of the file).
    const char* cell(size_t row) const { return m_mmf.get_pointer(cell_offset(row)); }
    uint64_t cell_offset(size_t row) const { return m_row0_offset + row * m_record_size; }
    uint64_t get_record_size() const { return m_record_size; }
    util::dm_mmf& get_mmf() const { return m_mmf; }

  private:
    util::dm_mmf& m_mmf;  // not owned
    uint64_t m_record_size;
    uint64_t m_row0_offset;
};

class dm_kcf_int_column : public dm_kcf_column {
  public:
    using dm_kcf_column::dm_kcf_column;
    ~dm_kcf_int_column() override;
};

class dm_kcf_double_column : public dm_kcf_column {
  public:
    using dm_kcf_column::dm_kcf_column;
    ~dm_kcf_double_column() override;
};

class dm_kcf_category_column : public dm_kcf_column {
  public:
    dm_kcf_category_column(util::dm_mmf& mmf, uint64_t record_size, uint64_t row0_offset,
                           uint64_t dictionary_offset)
        : dm_kcf_column(mmf, record_size, row0_offset), m_dictionary_offset(dictionary_offset) {}
    ~dm_kcf_category_column() override;

    // Reads the dictionary on the first call; later calls do nothing.
    void load_dictionary();

    uint64_t get_dictionary_offset() const { return m_dictionary_offset; }
    // Length in bytes of the dictionary (valid once loaded).
    uint64_t get_dictionary_length() const { return m_dictionary_length; }
    size_t get_entry_num() const { return m_entries.size(); }
    // id must be below get_entry_num().
    const std::string& get_entry(size_t id) const { return m_entries[id]; }

  private:
    uint64_t m_dictionary_offset;
    uint64_t m_dictionary_length = 0;
    bool m_loaded = false;
    std::vector<std::string> m_entries;
};

}  // namespace qel::dm::kcf
