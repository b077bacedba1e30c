/*
 * Copies the code chain of a caught exception into two documents, one small array per code,
 * working through views that the documents own.
 */
#include "qel/dm/util/dm_error_messages.h"

#include <cstring>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::util {

namespace {

constexpr const char* error_messages_key = "error_messages";

void append_entry(dm_assoc_array& target, const std::string& code, const char* message) {
    dm_assoc_array* entry = target.add_array();
    entry->append_string(code);
    // Null and empty both mean no message, leaving a one-element entry.
    if (message != nullptr && message[0] != '\0') entry->append_string(message);
}

}  // namespace

void append_error_messages(dm_assoc_data& response, dm_assoc_data& event, const std::exception& e) {
    // Both arrays are obtained before anything is appended, so a root that is not an object raises
    // before either document receives an entry.
    dm_assoc_array* targets[] = {response.get_root()->add_array(error_messages_key),
                                 event.get_root()->add_array(error_messages_key)};
    for (dm_assoc_array* target : targets) {
        if (const auto* dm = dynamic_cast<const dm_exception*>(&e)) {
            for (size_t i = 0; i < dm->codes().size(); ++i) {
                append_entry(*target, dm->codes()[i], dm->messages()[i].c_str());
            }
        } else {
            append_entry(*target, DM_SYS_UNKNOWN_ERRROR, e.what());
        }
    }
}

}  // namespace qel::dm::util
