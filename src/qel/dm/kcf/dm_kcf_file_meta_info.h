// dm_kcf_file_meta_info: the header of a column file, read and checked once when a file is opened.
//
// Format (little-endian, no padding): NC (int32), NR (int32), NC type codes (int32: 1 category,
// 2 integer, 3 real), NC names each ended by 0x0A (or 0x00), the 16 bytes "zor2005rowformat"
// (skipped, not compared), NR records of S bytes (cells in column order: 4, 4 or 8 bytes), then
// one dictionary per category column.
//
// The header is checked against the file size here, so that no later cell read can leave the
// file: negative counts, unknown type codes, names without terminator and records reaching past
// the end fail with DM_RPC_FILEPATH_IS_INVALID. A file of size 0 fails the same way with the
// message "filepath:" + path; a file that cannot be measured fails with
// DM_SYS_FAILED_CREATING_FILE.
//
// Thread safety: immutable after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::util {
class dm_mmf;
}

namespace qel::dm::kcf {

// The 16 bytes between the names and the first record.
inline constexpr char row_format_word[] = "zor2005rowformat";
inline constexpr size_t row_format_word_size = 16;

// File type code of a column type (1, 2, 3), 0 for types column files cannot hold.
int kcf_type_code(table::dm_column_type_t type);
// Column type of a file type code; false for codes other than 1, 2, 3.
bool kcf_column_type(int32_t code, table::dm_column_type_t& type, uint64_t& cell_size);

class dm_kcf_file_meta_info {
  public:
    // Reads the header of path through mmf (plain reads, no mapping) and closes the file again.
    dm_kcf_file_meta_info(const std::string& path, util::dm_mmf& mmf);

    const std::string& get_path() const { return m_path; }
    uint64_t get_file_size() const { return m_file_size; }
    size_t get_row_num() const { return m_row_num; }
    size_t get_column_num() const { return m_column_num; }
    const std::vector<std::string>& get_column_names() const { return m_column_names; }
    const std::vector<int>& get_column_types() const { return m_column_types; }
    const std::vector<uint64_t>& get_column_offsets() const { return m_column_offsets; }
    uint64_t get_record_size() const { return m_record_size; }
    uint64_t get_row_offset() const { return m_row_offset; }
    uint64_t get_dictionary_offset() const { return m_dictionary_offset; }

  private:
    std::string m_path;
    uint64_t m_file_size = 0;
    size_t m_row_num = 0;
    size_t m_column_num = 0;
    std::vector<std::string> m_column_names;
    std::vector<int> m_column_types;
    std::vector<uint64_t> m_column_offsets;
    uint64_t m_record_size = 0;
    uint64_t m_row_offset = 0;
    uint64_t m_dictionary_offset = 0;
};

}  // namespace qel::dm::kcf
