/*
 * Owns a table's columns in the order they were added and pads the shorter ones to the first
 * column's length.
 */
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::volatile_data {

dm_volatile_table::dm_volatile_table() = default;

dm_volatile_table::~dm_volatile_table() = default;

size_t dm_volatile_table::add_column(int type, const char* name) {
    columns_.push_back(std::make_unique<dm_volatile_column>(type, name));
    // This is the new count, so the added column's index is one less.
    return columns_.size();
}

size_t dm_volatile_table::add_column(int type, const std::string& name) {
    columns_.push_back(std::make_unique<dm_volatile_column>(type, name));
    return columns_.size();
}

dm_volatile_column* dm_volatile_table::find_column(const std::string& name) const {
    for (const auto& column : columns_) {
        // Names may repeat; the earliest column wins.
        if (column->get_name() == name) return column.get();
    }
    return nullptr;
}

size_t dm_volatile_table::get_row_num() const {
    return columns_.empty() ? 0 : columns_.front()->get_row_num();
}

void dm_volatile_table::finalize() {
    const size_t rows = get_row_num();
    // With an empty first column, rows - 1 would wrap to SIZE_MAX, which extend() rejects.
    if (rows == 0) return;
    for (const auto& column : columns_) column->fill(rows - 1);
}

}  // namespace qel::dm::volatile_data
