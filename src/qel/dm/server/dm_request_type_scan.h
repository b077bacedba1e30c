// The "request_type" of a request text, read without parsing the rest of it, so that the dispatcher
// knows a request's cost class before the request takes a thread's place.
//
// scan_request_type(text, type): true when the text is one JSON object whose members the scan
// follows; type is then the last top-level "request_type" member's text, as the parser takes it,
// or empty when there is none (or it is not a text). False, with type untouched, for texts the scan
// does not follow: not an object, broken, or with an escape in a key or in the type's text (the
// parser decides those). Nothing is read outside the text and nothing recurses on its nesting.
//
// Thread safety: a pure function.
#pragma once

#include <string>

namespace qel::dm::server {

bool scan_request_type(const std::string& text, std::string& type);

}  // namespace qel::dm::server
