// The dispatch table: request type -> internal operation number -> operation class.
//
// build() fills the table once at server start (again is a no-op while it is filled); clear()
// empties it at termination. create_function(type) makes a new operation for a request type,
// matched exactly (byte for byte, case-sensitive). A type that is not in the table, or whose
// operation has not been written yet, is unknown: logged at error level
// "unknown request type:<type>" and raised as DM_SYS_REQUEST_IS_INVALID with the type as message.
// A failed lookup adds nothing.
//
// A row holds what varies per request type: its internal number, the operation's factory, the
// source position that the operation's error log lines name, whether it is a built-in, and its
// cost class: heavy requests (scans, sorts, statistics, derived tables) may take only part of the
// request threads, so that light ones always find one (dm_request_handler.h). The
// built-ins ("shutdown_server", "register_at_session", "unregister_at_session") concern the
// connection rather than the data: no operation runs for them; the request handler of the process
// that holds the connection (the master in master mode) acts on them, while every operation runs
// in the request processor (a worker in master mode). The rows themselves, one per request type
// in registration order, are in dm_rpc_function_table.cpp; see dm_rpc_function.h for how an
// operation fills its row.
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

// What the server does with a request type besides running its operation.
enum class dm_rpc_builtin {
    none,                   // an operation
    shutdown_server,        // the server terminates; no response is sent
    register_at_session,    // the client is added to the parameter session; the response is {}
    unregister_at_session,  // the client is removed from the parameter session; the response is {}
};

// How much work a request type does: heavy ones read whole tables or lists. Heavy requests stop
// when their client leaves or their time budget runs out; light ones (which store conditions
// and other state) always run to their end, except the waiting ones (the echo's wait), which
// take a light place but stop like heavy ones.
enum class dm_rpc_cost { light, heavy, waiting };

// Which process handles a request type in master mode.
enum class dm_rpc_side { worker, master };

struct dm_rpc_function_row {
    const char* request_type;
    int number;                       // internal; never leaves the process; 0 for built-ins
    dm_rpc_function_factory factory;  // null: a built-in, or an operation not written yet
    const char* source;               // the operation's source file without extension
    int log_line;                     // the line its error log lines name
    dm_rpc_builtin builtin;
    dm_rpc_cost cost;  // the built-ins are light

    dm_rpc_side side() const {
        return builtin == dm_rpc_builtin::none ? dm_rpc_side::worker : dm_rpc_side::master;
    }
};

class dm_rpc_function_table {
  public:
    static void build();
    static void clear();
    static bool is_built();

    static std::unique_ptr<dm_rpc_function> create_function(const std::string& request_type);

    // The internal number of a request type, or 0 when the table does not hold it.
    static int number_of(std::string_view request_type);

    // The built-in a request type names, or none; answers whether or not the table is built.
    static dm_rpc_builtin builtin_of(std::string_view request_type);

    // The cost class of a request type; light for the built-ins and for types the table does not
    // hold (they are refused at once). Answers whether or not the table is built.
    static dm_rpc_cost cost_of(std::string_view request_type);

    // Every operation row, in registration order (whether or not the table is built).
    static const std::vector<dm_rpc_function_row>& rows();
    // The rows of the built-ins.
    static const std::vector<dm_rpc_function_row>& builtin_rows();
};

}  // namespace qel::dm::rpcf
