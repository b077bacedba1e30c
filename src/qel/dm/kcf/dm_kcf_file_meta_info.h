// dm_kcf_file_meta_info: the header of a column file, read and checked once when a file is opened.
//
// The layout is that of dm_kcf_format.h.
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

#include "qel/dm/kcf/dm_kcf_format.h"

namespace qel::dm::util {
class dm_mmf;
}

namespace qel::dm::kcf {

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
