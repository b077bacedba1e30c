/*
 * Turns request text into what the client sends and received replies into what it prints.
 * complete_request() parses the caller's JSON, adds the keys that are absent and serialises the
 * tree; register_request() builds its message from an empty tree. Both hand back the id beside the
 * text, so that a caller can match the reply to it. reply_line() works in the other direction, and
 * no state is kept between calls.
 */
#include "dm_client/dm_client_session.h"

#include <json/json.h>

#include <exception>

#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::client {

bool complete_request(const std::string& json, const std::string& session_id,
                      dm_prepared_request& out, std::string& error) {
    try {
        util::dm_assoc_data request;
        request.parse(json);
        util::dm_assoc_node* root = request.get_root();
        if (!root->has_key("session_id")) root->set_string("session_id", session_id);
        if (!root->has_key("request_id")) root->set_string("request_id", util::generate_uuid());
        if (!root->has_key("request_param")) root->add_node("request_param");
        // Read back from the tree, so this is the caller's own id when the request had one and the
        // new UUID otherwise.
        out.request_id = root->get_string("request_id");
        out.request_type = root->has_key("request_type") ? root->get_string("request_type") : "";
        request.to_string(out.text);
        return true;
    } catch (const std::exception& e) {
        error = std::string("not a request object: ") + e.what();
        return false;
    }
}

dm_prepared_request register_request(const std::string& session_id) {
    dm_prepared_request out;
    util::dm_assoc_data request;
    util::dm_assoc_node* root = request.get_root();
    out.request_id = util::generate_uuid();
    out.request_type = "register_at_session";
    root->set_string("session_id", session_id);
    root->set_string("request_id", out.request_id);
    root->set_string("request_type", out.request_type);
    root->add_node("request_param")->set_string("session_id", session_id);
    request.to_string(out.text);
    return out;
}

std::string reply_line(const dm_reply& reply) {
    std::string body = reply.json;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string ignored;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The parse is only a test: a body that passes is pasted in as received, which keeps its key
    // order and number spelling. One that fails is quoted, so hello becomes "hello" and an empty
    // body becomes "".
    if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &ignored)) {
        body = Json::valueToQuotedString(body.c_str());
    }
    std::string line = "{\"kind\":\"";
    line += reply.kind == 'R' ? "response" : "event";
    line += "\",\"request_id\":";
    line += Json::valueToQuotedString(reply.request_id.c_str());
    line += ",\"body\":";
    line += body;
    line += "}";
    return line;
}

}  // namespace qel::dm::client
