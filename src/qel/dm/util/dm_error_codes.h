// The fixed vocabulary of error-code names carried by dm_exception.
//
// Codes are plain strings; there are no numeric error codes. Each name is available as a constant
// of the same name in qel::dm::util (for example util::DM_RPC_NO_PROXY_ID), and all_error_codes()
// lists them in the order below. DM_SYS_UNKNOWN_ERROR and DM_SYS_UNKNOWN_ERRROR (three R) are two
// different codes: the latter marks a standard exception reported to a client.
//
// Thread safety: constants only.
#pragma once

#include <array>
#include <string_view>

// The single source of the code names: the constants and all_error_codes() below are both
// generated by expanding it, so a code is added or removed here only. X is a macro that the user
// of the list supplies, applied once per name. The list puts nothing between the entries, so X
// must bring its own semicolon or comma. Every line but the last must end in the backslash, and a
// // comment inside the list would swallow the entries after it, because lines are joined before
// comments are removed. A name entered twice would fail to compile as a redefinition.
#define DM_ERROR_CODE_LIST(X)                             \
    X(DM_DB_FAILED_ASSIGNMENT_BLOB_ARGUMENT)              \
    X(DM_DB_FAILED_ASSIGNMENT_INTEGER_ARGUMENT)           \
    X(DM_DB_FAILED_ASSIGNMENT_NULL_ARGUMENT)              \
    X(DM_DB_FAILED_ASSIGNMENT_STRING_ARGUMENT)            \
    X(DM_DB_FAILED_CLOSING_DB)                            \
    X(DM_DB_FAILED_EXECUTING_REQUEST)                     \
    X(DM_DB_FAILED_OPENING_DB)                            \
    X(DM_DB_FAILED_READING_BLOB)                          \
    X(DM_DB_FAILED_READING_PROPERTY)                      \
    X(DM_DB_FAILED_STARTING_REQUEST)                      \
    X(DM_DB_FAILED_WRITING_VALUES)                        \
    X(DM_DB_FIELD_NAME_IS_INVALID)                        \
    X(DM_DB_IS_NOT_INITIALIZED)                           \
    X(DM_DB_NO_FIELD_NAME)                                \
    X(DM_DB_REQUEST_IS_EMPTY)                             \
    X(DM_DB_TABLE_NAME_IS_INVALID)                        \
    X(DM_ERROR_1)                                         \
    X(DM_ERROR_2)                                         \
    X(DM_JSON_ARRAY_INDEX_IS_INVALID)                     \
    X(DM_JSON_EXPRESSION_IS_INVALID)                      \
    X(DM_JSON_HAS_UNKNOWN_TYPE_VALUE)                     \
    X(DM_JSON_NO_REQUIRED_ARRAY)                          \
    X(DM_JSON_NO_REQUIRED_BOOL)                           \
    X(DM_JSON_NO_REQUIRED_INTEGER)                        \
    X(DM_JSON_NO_REQUIRED_NODE)                           \
    X(DM_JSON_NO_REQUIRED_REAL)                           \
    X(DM_JSON_NO_REQUIRED_STRING)                         \
    X(DM_MMF_FAILED_CREATING_INSTANCE)                    \
    X(DM_MMF_FAILED_PREPARE_MEMORY_SPACE)                 \
    X(DM_MMF_FAILED_READING_FILE)                         \
    X(DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL)         \
    X(DM_RPC_COLUMN_FOR_BOXPLOT_IS_NOT_NUMERICAL)         \
    X(DM_RPC_COLUMN_INDEX_IS_INVALID)                     \
    X(DM_RPC_COLUMN_NAME_IS_INVALID)                      \
    X(DM_RPC_COLUMN_TYPE_IS_INVALID)                      \
    X(DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY)               \
    X(DM_RPC_FAILED_AGGREGATION)                          \
    X(DM_RPC_FILEPATH_IS_INVALID)                         \
    X(DM_RPC_FILTER_CONDITION_IS_INVALID)                 \
    X(DM_RPC_FILTER_FAILED_EXECUTION)                     \
    X(DM_RPC_FILTER_NO_CONDITION)                         \
    X(DM_RPC_HITTEST_CONDITION_IS_INVALID)                \
    X(DM_RPC_NO_COLUMN_NAME)                              \
    X(DM_RPC_NO_PROXY_ID)                                 \
    X(DM_RPC_NO_ROW_INDEX)                                \
    X(DM_RPC_PARAMETER_IS_INVALID)                        \
    X(DM_RPC_PROPERTY_ID_IS_INVALID)                      \
    X(DM_RPC_PROXY_HAS_NO_PARENT)                         \
    X(DM_RPC_PROXY_HAS_NO_TABLE)                          \
    X(DM_RPC_PROXY_ID_IS_INVALID)                         \
    X(DM_RPC_ROW_INDEX_IS_INVALID)                        \
    X(DM_RPC_SORT_CONDITION_IS_INVALID)                   \
    X(DM_RPC_TABLE_ID_IS_INVALID)                         \
    X(DM_RPC_URL_IS_INVALID)                              \
    X(DM_SYS_FAILED_CONNECTING_CLIENT)                    \
    X(DM_SYS_FAILED_CREATING_FILE)                        \
    X(DM_SYS_FAILED_CREATING_PIPE)                        \
    X(DM_SYS_FAILED_CREATING_THREAD)                      \
    X(DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING)      \
    X(DM_SYS_FAILED_LOCKING_THREAD)                       \
    X(DM_SYS_FAILED_PROCESSING_REQUEST_IN_WORKER_PROCESS) \
    X(DM_SYS_FAILED_READING_FILE)                         \
    X(DM_SYS_FAILED_READING_PIPE)                         \
    X(DM_SYS_FAILED_RECEIVING_REQUEST)                    \
    X(DM_SYS_FAILED_SENDING_RESULT)                       \
    X(DM_SYS_FAILED_STARTING_RECEIVING_REQUEST)           \
    X(DM_SYS_FAILED_STARTING_WORKER_PROCESS)              \
    X(DM_SYS_REQUEST_IS_INVALID)                          \
    X(DM_SYS_REQUEST_QUEUE_IS_FULL)                       \
    X(DM_SYS_SESSION_ID_IS_INVALID)                       \
    X(DM_SYS_UNKNOWN_ERROR)                               \
    X(DM_SYS_UNKNOWN_ERRROR)

namespace qel::dm::util {

// The # operator turns the name itself into the text, so X(DM_ERROR_1) becomes inline constexpr
// const char DM_ERROR_1[] = "DM_ERROR_1"; and identifier and text cannot drift apart. Renaming an
// entry therefore also changes the string that exceptions carry and that append_error_messages
// writes out. The semicolon here is what separates the declarations. inline gives all translation
// units that include this header the same array instead of a copy each.
#define DM_DECLARE_ERROR_CODE(name) inline constexpr const char name[] = #name;
// Declares the constants, and has to stand before all_error_codes, whose entries refer to them by
// name. The helper macro is needed only while this line expands, so it can be undefined right
// after and does not leak into including files; the list macro stays defined. The second expansion
// ends each entry with a comma, which is allowed after the last one too, and std::array deduces
// its length from the number of entries. Each view stops before the terminating zero: for
// DM_ERROR_1 it has length 10, while the array declared here has 11 bytes.
DM_ERROR_CODE_LIST(DM_DECLARE_ERROR_CODE)
#undef DM_DECLARE_ERROR_CODE

#define DM_LIST_ERROR_CODE(name) std::string_view{name},
inline constexpr std::array all_error_codes{DM_ERROR_CODE_LIST(DM_LIST_ERROR_CODE)};
#undef DM_LIST_ERROR_CODE

}  // namespace qel::dm::util
