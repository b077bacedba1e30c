// The comparison rules of the sort keys belong to the sorter, which is not built yet: until then
// every key refuses to compare instead of answering wrongly.
#include "qel/dm/processor/sorter/dm_sort_condition.h"

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor::sorter {

namespace {
[[noreturn]] int64_t not_available(const dm_sort_condition& condition) {
    throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "sort comparison is not available: type_id=" +
                                                             std::to_string(condition.type_id()));
}
}  // namespace

int64_t dm_asc::compare(table::dm_table&, size_t, size_t) { not_available(*this); }
int64_t dm_dsc::compare(table::dm_table&, size_t, size_t) { not_available(*this); }

}  // namespace qel::dm::processor::sorter
