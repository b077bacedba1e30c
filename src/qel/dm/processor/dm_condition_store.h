// The conditions of a proxy (sort keys, filters, selections) in the persistent store.
//
// store_condition writes the condition's JSON form as one row of condition_tbl under its kind
// (persistent::DM_CONDITION_TYPE_...); load_conditions appends the stored conditions of the given
// kinds in store order, rebuilt with dm_condition::deserialize, and tells whether at least one was
// found. A stored text that does not parse fails with the parser's error and leaves `conditions`
// as it was. Deleting goes straight to the store (delete_conditions, delete_all_conditions).
//
// Thread safety: free functions; the store serialises its own access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_condition.h"

namespace qel::dm::processor {

using dm_condition_list = std::vector<std::unique_ptr<dm_condition>>;

void store_condition(const std::string& proxy_id, int64_t condition_type_id,
                     const dm_condition& condition);
// Replaces the proxy's conditions of one kind by `conditions` and drops the cached row lists of
// the proxy and its descendants, in one store transaction. The conditions are written out before
// the transaction starts: one that cannot be written changes nothing.
void replace_conditions(const std::string& proxy_id, int64_t condition_type_id,
                        const std::vector<const dm_condition*>& conditions);
bool load_conditions(const std::string& proxy_id, int64_t condition_type_id,
                     dm_condition_list& conditions);
bool load_conditions(const std::string& proxy_id, const std::vector<int64_t>& condition_type_ids,
                     dm_condition_list& conditions);

}  // namespace qel::dm::processor
