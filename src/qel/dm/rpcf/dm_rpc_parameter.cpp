/*
 * Opens the shared parts of the response and event documents, copies the request's identifying
 * keys into a header, and tells whether an event is due. The calls work on documents the parameter
 * owns, so what one call writes, a later one finds.
 */
#include "qel/dm/rpcf/dm_rpc_parameter.h"

#include <utility>

#include "qel/dm/util/dm_error_messages.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::rpcf {

namespace {

constexpr const char* response_param_key = "response_param";

// An existing object is handed back with its content, so repeated calls add to the same one.
util::dm_assoc_node* response_param_of(util::dm_assoc_node* root) {
    return root->has_key(response_param_key) ? root->get_node(response_param_key)
                                             : root->add_node(response_param_key);
}

}  // namespace

dm_rpc_parameter::dm_rpc_parameter(std::string client_id) : client_id_(std::move(client_id)) {}

dm_rpc_parameter::~dm_rpc_parameter() = default;

util::dm_assoc_node* dm_rpc_parameter::get_response_param() {
    return response_param_of(get_response_node());
}

util::dm_assoc_node* dm_rpc_parameter::get_event_response_param() {
    return response_param_of(get_event_node());
}

void dm_rpc_parameter::set_error(const std::exception& e) {
    util::append_error_messages(response_, event_, e);
}

void dm_rpc_parameter::set_event_header(util::dm_assoc_node* node) {
    util::dm_assoc_node* request = get_request_node();
    for (const char* key : {"request_id", "request_type", "session_id"}) {
        node->set_string(key, request->get_string(key));
    }
    node->set_string("data_manager_server_id", util::dm_server_state::get_server_id());
}

// The presence of the key decides; its value is not looked at.
bool dm_rpc_parameter::has_event() {
    return get_event_node()->has_key("event_type_id");
}

}  // namespace qel::dm::rpcf
