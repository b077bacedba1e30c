// Turns a caught exception into "error_messages" entries of a response and its event.
//
// In each document's root the array member "error_messages" is taken (made empty when absent or
// of another kind) and one entry per code is appended: for a dm_exception, ["CODE"] or
// ["CODE","message"] per link of its chain, innermost first; for any other standard exception,
// ["DM_SYS_UNKNOWN_ERRROR"] plus its what() text when that is not empty. Repeated calls append
// further entries. Both documents receive the same entries; whether the event is sent is the
// caller's decision.
//
// Thread safety: touches only the two documents given (see dm_assoc_data.h).
#pragma once

#include <exception>

#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::util {

void append_error_messages(dm_assoc_data& response, dm_assoc_data& event, const std::exception& e);

}  // namespace qel::dm::util
