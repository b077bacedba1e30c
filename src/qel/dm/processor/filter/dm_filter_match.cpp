// The matching rules of the filter conditions belong to the filter engine, which is not built
// yet: until then every filter refuses to match instead of answering wrongly.
#include "qel/dm/processor/filter/dm_filter_condition.h"

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::processor::filter {

namespace {
[[noreturn]] bool not_available(const dm_filter_condition& condition) {
    throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR,
                             "filter matching is not available: type_id=" +
                                 std::to_string(condition.type_id()));
}
}  // namespace

bool dm_eq::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_noteq::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_regex::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_starts_with::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_ends_with::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_gt::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_gteq::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_lt::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_lteq::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_in::matches(table::dm_table&, size_t) { not_available(*this); }
bool dm_or::matches(table::dm_table&, size_t) { not_available(*this); }

}  // namespace qel::dm::processor::filter
