// Transcript tests of the wire protocol: plain-text files of requests and the responses and
// events they must produce, played against a real dm_server (the format is described in
// tests/e2e/transcripts/README.md).
//
// parse_transcript() reads a file into steps; match_json() compares a document with an expected
// pattern (captures, "$_", "...", "$any_order"); run_transcript() starts a server, connects the
// named clients and plays the steps, stopping at the first mismatch.
//
// Thread safety: one thread per transcript; no shared state.
#pragma once

#include <json/json.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::dm::test::transcript {

enum class step_kind {
    server,       // text: JSON merged into the initialization document
    client,       // client, session (mode: "" | "session" | "register")
    csv,          // name, text (CSV lines) or from (fixture), words: COLUMN=TYPE
    file,         // name, text
    request,      // client, type (or envelope), text: JSON
    response,     // text: pattern
    error,        // words: codes
    no_response,  //
    event,        // client, text: pattern
    event_error,  // client, words: codes
    no_event,     // client
    check,        // words: $a, op, $b
    close,        // client
    log,          // text: what the log must hold
};

struct step {
    step_kind kind = step_kind::server;
    int line = 0;
    std::string client;
    std::string name;     // file name, request type
    std::string mode;     // client: "", "session", "register"
    std::string session;  // client: the session of its requests
    std::string text;
    std::string from;
    bool envelope = false;  // request: text is the whole envelope
    std::vector<std::string> words;
};

struct transcript {
    std::string path;
    std::vector<step> steps;
};

// False with `error` ("<path>:<line>: <reason>") when the text is not a transcript.
bool parse_transcript(const std::string& path, const std::string& text, transcript& out,
                      std::string& error);

// Values captured so far, by name without the "$".
using bindings = std::map<std::string, Json::Value>;

// Replaces placeholders in a request: a string that is exactly "$name" becomes the bound value
// (of any JSON type); "$name" inside a longer string is replaced by the bound text; "$$" is "$".
// False with `error` for an unbound name.
bool substitute(const Json::Value& in, const bindings& values, Json::Value& out,
                std::string& error);
bool substitute_text(const std::string& in, const bindings& values, std::string& out,
                     std::string& error);

// True when `actual` matches `pattern`; names captured on the way are added to `values` only on
// success. On a mismatch `error` tells where ("at .a.b[2]: ...").
bool match_json(const Json::Value& pattern, const Json::Value& actual, bindings& values,
                std::string& error);

struct failure {
    int line = 0;
    std::string message;
};

// Plays a parsed transcript against a fresh server; nullopt when every step held.
// `source_dir` is where fixture paths ("csv x.kcf from data/...") start. With `master_workers`
// above 0 the server is a master of that many workers (as for "server_mode" "master"). The
// members of `settings` are merged into the initialization document before the transcript's own
// "server" step.
std::optional<failure> run_transcript(const transcript& t, const std::string& source_dir,
                                      int master_workers = 0,
                                      const Json::Value& settings = Json::Value());

// Compact one-line JSON text.
std::string to_text(const Json::Value& value);

}  // namespace qel::dm::test::transcript
