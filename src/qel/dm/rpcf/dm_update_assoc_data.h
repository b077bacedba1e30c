// The merge of an "update_assoc_data" request's object into a stored assoc data document.
//
// merge_assoc_data(update, stored): for each member of `update`, in member order (ascending by
// key bytes), by its kind:
//   integer, real, string: replaces the stored member, whatever its kind;
//   array: replaces the stored member whole (arrays are never merged element by element);
//   object: merged into the stored object of that key by the same rule (a stored member of
//           another kind: DM_JSON_NO_REQUIRED_NODE, no detail), or copied when absent;
//   null, boolean: ignored, the stored member stays as it was (or absent);
//   unsigned integer (non-negative, above 2147483647): DM_JSON_HAS_UNKNOWN_TYPE_VALUE "type=2",
//           logged "unknown value type:2".
// Stored members the update does not name stay. The walk keeps its own stack, so nesting depth
// costs heap, never call stack. After a failure `stored` is partly merged: callers merge into a
// copy they throw away on failure (dm_persistent_data_manager::change_assoc_data writes nothing
// then).
//
// Thread safety: none; both documents belong to the calling thread.
#pragma once

#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::rpcf {

void merge_assoc_data(const util::dm_assoc_node& update, util::dm_assoc_node& stored);

}  // namespace qel::dm::rpcf
