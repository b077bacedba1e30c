// The matching rules of the selection conditions belong to the selector, which is not built yet:
// until then every selection condition refuses to match instead of answering wrongly.
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor::selector {

namespace {
[[noreturn]] bool not_available(const dm_selector_condition& condition) {
    throw util::dm_exception(
        util::DM_SYS_UNKNOWN_ERROR,
        "selection matching is not available: type_id=" + std::to_string(condition.type_id()));
}
}  // namespace

bool dm_column_value_in::matches(table::dm_table&, size_t) {
    not_available(*this);
}
bool dm_column_value_range::matches(table::dm_table&, size_t) {
    not_available(*this);
}
bool dm_column_selectors::matches(table::dm_table&, size_t) {
    not_available(*this);
}
bool dm_row_index::matches(table::dm_table&, size_t) {
    not_available(*this);
}

}  // namespace qel::dm::processor::selector
