// Helpers shared by the condition classes for reading and writing their JSON forms.
//
// Integer lists (dm_column_value_in's "ivals", dm_row_index's "rows") hold 64-bit numbers, while
// the array view's get_int accepts only the 32-bit range; these readers take any integral
// element of the 64-bit range and report other elements as the array view does.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <memory>

#include "qel/dm/processor/dm_condition.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::processor {

int64_t read_int64_element(const util::dm_assoc_array& array, uint32_t index);
// Negative elements fail with DM_JSON_NO_REQUIRED_INTEGER "index=<i>", as do elements past the
// int64 range (they could not be written back).
uint64_t read_uint64_element(const util::dm_assoc_array& array, uint32_t index);

// Serializes `condition` into a fresh document and appends its object to `array`.
void append_serialized(util::dm_assoc_array& array, const dm_condition& condition);

// Shared failure of deserialize: logs and raises DM_SYS_UNKNOWN_ERROR
// "fail to dm_condition::deserialize(): type_id=<n>".
[[noreturn]] void fail_unknown_type(int64_t type_id);

// Deserializes element `index` of `array` as a condition of the family T. An element of another
// family (a sort key inside dm_or, say) fails like an unknown type id.
template <class T>
std::unique_ptr<T> deserialize_child(util::dm_assoc_array& array, uint32_t index) {
    std::unique_ptr<dm_condition> child = dm_condition::deserialize(*array.get_node(index));
    if (T* typed = dynamic_cast<T*>(child.get())) {
        child.release();
        return std::unique_ptr<T>(typed);
    }
    fail_unknown_type(child->type_id());
}

}  // namespace qel::dm::processor
