// The stored text of selection conditions, fast for long row lists.
//
// A dm_row_index made from a range of a long row list holds millions of row numbers; the JSON
// document model keeps an array as a map of its elements, which makes writing and reading such a
// list slow. These functions handle the "rows" arrays themselves and leave everything else to the
// document model, with the same results:
//
// - write_selection_text(condition): the text dm_assoc_data::to_string gives for the serialized
//   condition (compact, members by key, final line feed).
// - read_condition_text(text): what dm_condition::deserialize(text) returns, or its failure. Each
//   "rows":[...] of plain non-negative integers is taken out and read directly; the rest is read by
//   dm_condition::deserialize, and the lists are put back into the dm_row_index conditions they
//   belong to. A text this does not fully understand is read by dm_condition::deserialize alone.
//
// Thread safety: free functions without state.
#pragma once

#include <memory>
#include <string>

#include "qel/dm/processor/selector/dm_selector_condition.h"

namespace qel::dm::processor::selector {

std::string write_selection_text(const dm_selector_condition& condition);
std::unique_ptr<dm_condition> read_condition_text(const std::string& text);

}  // namespace qel::dm::processor::selector
