/*
 * Decides from a table's content whether it is a list file, and maps a type number to its text.
 */
#include "qel/dm/datasource/dm_datasource_type.h"

namespace qel::dm::datasource {

int detect_datasource_type(const table::dm_table& file) {
    // Both counts are tested first because the checks below ask about column 0, which must exist
    // by then.
    if (file.get_row_num() == 0 || file.get_column_num() == 0) return kcf_datasource_type;
    if (file.get_column_type(0) != table::category_t) return kcf_datasource_type;
    std::string name;
    if (!file.get_column_name(0, name) || name != list_file_column_name) return kcf_datasource_type;
    return multikcf_datasource_type;
}

std::string datasource_type_text(int datasource_type) {
    switch (datasource_type) {
        case kcf_datasource_type:
            return "kcf";
        case multikcf_datasource_type:
            return "kcf_files";
        default:
            return std::string();
    }
}

}  // namespace qel::dm::datasource
