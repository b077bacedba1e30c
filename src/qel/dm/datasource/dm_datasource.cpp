/*
 * Holds the slow path of the column type check: it fills the type cache on first use, then accepts
 * the column or raises one of two errors.
 */
#include "qel/dm/datasource/dm_datasource.h"

#include <string>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::datasource {

dm_datasource::~dm_datasource() = default;

void dm_datasource::check_column_type_slow(size_t col, table::dm_column_type_t expected) {
    // The flag, not an empty vector, marks the cache as filled, so a table without columns is not
    // asked again.
    if (!m_column_types_loaded) {
        const size_t n = get_column_num();
        m_column_types.reserve(n);
        for (size_t i = 0; i < n; ++i) m_column_types.push_back(get_column_type(i));
        m_column_types_loaded = true;
    }
    if (col >= m_column_types.size()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "column index=" + std::to_string(col));
    }
    const int actual = m_column_types[col];
    // The first check of a matching column ends here, since the inline test found an empty cache.
    if (actual == expected) return;
    DM_LOG(error) << "invalid retrieving value from a column: expected column type=" << actual
                  << " expected columntype=" << static_cast<int>(expected);
    throw util::dm_exception(util::DM_RPC_COLUMN_TYPE_IS_INVALID, std::to_string(actual));
}

}  // namespace qel::dm::datasource
