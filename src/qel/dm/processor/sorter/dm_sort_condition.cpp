/*
 * Holds the sort key's destructor and the test for its own column.
 */
#include "qel/dm/processor/sorter/dm_sort_condition.h"

namespace qel::dm::processor::sorter {

dm_sort_condition::~dm_sort_condition() = default;

bool dm_sort_condition::refers_to_column(size_t column) const {
    return column == m_column_index;
}

}  // namespace qel::dm::processor::sorter
