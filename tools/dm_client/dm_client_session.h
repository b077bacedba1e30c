// The parts of the command-line client that shape what goes out and what is printed.
//
// complete_request(): takes one request as JSON text (an object), fills in what is absent:
//   "session_id" (the given session), "request_id" (a new 36-character UUID text) and
//   "request_param" (an empty object); and yields the compact text to send with its id and type.
// reply_line(): one line of JSON for a response or event:
//   {"kind":"response"|"event","request_id":<id>,"body":<the decoded document>}
//   (a body that is not JSON is given as a string).
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "dm_client/dm_wire_client.h"

namespace qel::dm::client {

struct dm_prepared_request {
    std::string text;  // compact JSON with a final line feed
    std::string request_id;
    std::string request_type;
};

// False with `error` set when the text is not a JSON object or a key has the wrong kind.
bool complete_request(const std::string& json, const std::string& session_id,
                      dm_prepared_request& out, std::string& error);

// The request that registers this connection at a session.
dm_prepared_request register_request(const std::string& session_id);

std::string reply_line(const dm_reply& reply);

}  // namespace qel::dm::client
