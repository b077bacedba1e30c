// The dispatch table: request type -> internal operation number -> operation class.
//
// build() fills the table once at server start (again is a no-op while it is filled); clear()
// empties it at termination. create_function(type) makes a new operation for a request type,
// matched exactly (byte for byte, case-sensitive). A type that is not in the table, or whose
// operation has not been written yet, is unknown: logged at error level
// "unknown request type:<type>" and raised as DM_SYS_REQUEST_IS_INVALID with the type as message.
// A failed lookup adds nothing.
//
// The rows themselves, one per request type in registration order, are in
// dm_rpc_function_table.cpp; see dm_rpc_function.h for how an operation fills its row.
//
// Thread safety: any number of threads may look up at once; build and clear exclude lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

struct dm_rpc_function_row {
    const char* request_type;
    int number;                       // internal; never leaves the process
    dm_rpc_function_factory factory;  // null: operation not written yet
};

class dm_rpc_function_table {
  public:
    static void build();
    static void clear();
    static bool is_built();

    static std::unique_ptr<dm_rpc_function> create_function(const std::string& request_type);

    // The internal number of a request type, or 0 when the table does not hold it.
    static int number_of(std::string_view request_type);

    // Every row, in registration order (whether or not the table is built).
    static const std::vector<dm_rpc_function_row>& rows();
};

}  // namespace qel::dm::rpcf
