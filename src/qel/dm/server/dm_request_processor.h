// dm_request_processor: turns one request text into its outcome, in this process. Used by the
// request threads of a standalone server and by the request loop of a worker.
//
// process(client_id, text, outcome):
//   - parses the text and reads the envelope ("session_id", "request_type", "request_id" as
//     strings, the object "request_param" and its optional "session_id");
//   - for any request type but the built-ins "shutdown_server", "register_at_session" and
//     "unregister_at_session", creates the operation from the dispatch table and runs it; an
//     exception escaping it (an unknown type, or one the operation did not catch) lands in
//     "error_messages";
//   - writes the response text (always at least "{}\n") and, when the operation set
//     "event_type_id", the event text with its header keys.
// A text that is not JSON or lacks an envelope key leaves `outcome.response` empty (so nothing is
// sent) and puts the failure's text into `outcome.error`; it is logged, never sent.
//
// Thread safety: stateless; any number of threads may process at once.
#pragma once

#include <string>

#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace qel::dm::server {

// What processing one request yields (the same seven texts travel back from a worker).
struct dm_request_outcome {
    std::string session_id;
    std::string request_type;
    std::string request_id;
    std::string param_session_id;  // "request_param"."session_id", or empty
    std::string response;          // empty: send no response
    std::string event;             // empty: send no event
    std::string error;             // envelope failure, logged only

    void clear();
    // Parses request_text into param and reads the envelope ("session_id", "request_type",
    // "request_id", and "request_param"."session_id" when present); a text that is not JSON or
    // lacks a key throws.
    void read_envelope(const std::string& request_text, rpcf::dm_rpc_parameter& param);
};

class dm_request_processor {
  public:
    dm_request_processor() = default;
    virtual ~dm_request_processor() = default;

    void process(const std::string& client_id, const std::string& request_text,
                 dm_request_outcome& outcome);
};

}  // namespace qel::dm::server
