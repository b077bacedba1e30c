/*
 * Holds the checked reads of the window: each getter tests the flag raised by its setter, not the
 * number, so a bound explicitly set to 0 is returned as 0 while an unset one logs and throws.
 */
#include "qel/dm/persistent/dm_result_range.h"

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::persistent {

dm_result_range::~dm_result_range() = default;

size_t dm_result_range::get_max_row_num() const {
    if (!m_has_max_row_num) {
        DM_LOG(trace) << "max_row_num does not registered";
        throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "max_row_num does not registered");
    }
    return m_max_row_num;
}

size_t dm_result_range::get_start_row_seq() const {
    if (!m_has_start_row_seq) {
        DM_LOG(trace) << "start_row_seq does not registered";
        throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "start row index does not registered");
    }
    return m_start_row_seq;
}

}  // namespace qel::dm::persistent
