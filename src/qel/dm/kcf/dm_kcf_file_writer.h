// dm_kcf_file_writer: writes a dm_volatile_table as a column file.
//
// The file has the layout of dm_kcf_format.h. The row count is that of the first column; an int_t
// cell holds the low 32 bits of its value; dictionaries list ids 0, 1, ... in order. In-memory
// missing values become the file's missing values (kcf_missing_int, kcf_missing_double).
//
// The whole table is checked before the file is opened (column types, row count, texts that the
// format cannot hold, columns shorter than the first), so a refused table leaves no file; a
// failure while writing leaves the partial file, which is never registered. Failures are
// dm_exceptions: DM_SYS_FAILED_CREATING_FILE (null path, file not created or not written, a
// category text holding "\n" or NUL, more rows than the format counts),
// DM_RPC_COLUMN_TYPE_IS_INVALID, DM_RPC_COLUMN_NAME_IS_INVALID (a name holding "\n" or NUL) and
// DM_RPC_COLUMN_INDEX_IS_INVALID (a column shorter than the first).
//
// The static pieces of the layout are shared with producers that stream rows without building a
// volatile table (the CSV import); they write nothing but the bytes described above.
//
// Thread safety: a writer holds only its file opener; use one writer per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "qel/dm/kcf/dm_kcf_ostream.h"
#include "qel/dm/volatile_data/dm_volatile_column.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::kcf {

class dm_kcf_file_writer {
  public:
    struct column_header {
        std::string name;
        int type;  // int_t, double_t or category_t
    };

    dm_kcf_file_writer();
    // Files are opened with opener (tests make it fail).
    explicit dm_kcf_file_writer(dm_kcf_file_opener opener);
    virtual ~dm_kcf_file_writer();

    // path: a file-system path in UTF-8.
    void write(const char* path, const volatile_data::dm_volatile_table& table) const;
    void write(const std::string& path, const volatile_data::dm_volatile_table& table) const;

    // --- layout pieces ---

    // The bytes the file of table takes, as write lays it out (texts counted in UTF-8, an upper
    // bound of their code page 932 form).
    static uint64_t file_bytes(const volatile_data::dm_volatile_table& data);

    // The file's type code of a column type (kcf_type_code); DM_RPC_COLUMN_TYPE_IS_INVALID for
    // types that column files cannot hold.
    static int32_t file_type_code(int column_type);
    // Refuses a name the format cannot hold (DM_RPC_COLUMN_NAME_IS_INVALID).
    static void check_column_name(std::string_view name);
    // Refuses a category text the format cannot hold (DM_SYS_FAILED_CREATING_FILE).
    static void check_category_text(std::string_view column_name, std::string_view text);
    // Column count, row count, type codes, names and the row-format word. Checks the counts and
    // types; names must have passed check_column_name.
    static void write_header(dm_kcf_ostream& out, const std::vector<column_header>& columns,
                             size_t row_num);
    // value == dm_volatile_column::kMissingInt is written as the file's missing integer.
    static void write_int_cell(dm_kcf_ostream& out, int64_t value) {
        out.write_int32(value == volatile_data::dm_volatile_column::kMissingInt
                            ? kcf_missing_int
                            : static_cast<int32_t>(static_cast<uint32_t>(value)));
    }
    static void write_category_cell(dm_kcf_ostream& out, int id) { out.write_int32(id); }
    // The double as it is (kcf_missing_double marks a missing value in the file).
    static void write_double_cell(dm_kcf_ostream& out, double value) { out.write_double(value); }
    // One category column's dictionary, entries in id order.
    static void write_dictionary(dm_kcf_ostream& out, const std::vector<std::string>& entries);

  private:
    dm_kcf_file_opener m_opener;
};

}  // namespace qel::dm::kcf
