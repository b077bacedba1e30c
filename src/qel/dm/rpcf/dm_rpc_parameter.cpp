#include "qel/dm/rpcf/dm_rpc_parameter.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "qel/dm/util/dm_error_messages.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::rpcf {

namespace {

constexpr const char* response_param_key = "response_param";
// What a response that holds only "response_param" adds around its text.
constexpr std::string_view response_head = "{\"response_param\":";
constexpr std::string_view response_tail = "}\n";
// Room for the members written around a response_param text.
constexpr uint64_t response_members_room = 64;
// The frame around the base64 text of a response: the ten-character length and "R".
constexpr uint64_t frame_head_room = 11;

// "response_max_size"; 0: no limit (the smallest limit allowed is far above 0).
std::atomic<uint64_t> response_max_size{0};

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

void dm_rpc_parameter::get_response_text(std::string& out) {
    if (response_param_text_) {
        std::string text = std::move(*response_param_text_);
        response_param_text_.reset();
        get_response_node()->to_string_with(response_param_key, std::move(text), out);
    } else {
        response_.to_string(out);
    }
    const uint64_t limit = response_max_size.load();
    if (limit == 0 || out.size() <= limit) return;
    const std::string facts = "response_max_size=" + std::to_string(limit) +
                              " response_size=" + std::to_string(out.size());
    DM_LOG(error) << "fail to answer a response larger than response_max_size: " << facts;
    std::string().swap(out);
    util::dm_assoc_data response;
    util::dm_assoc_data no_event;
    util::append_error_messages(response, no_event,
                                util::dm_exception(util::DM_SYS_FAILED_SENDING_RESULT, facts));
    response.to_string(out);
}

std::string dm_rpc_parameter::response_param_buffer(uint64_t bytes) {
    std::string request_id;
    util::dm_assoc_node* request = get_request_node();
    if (request->has_key("request_id") && request->get_type("request_id") == util::string_value)
        request->get_string("request_id", request_id);
    const uint64_t text = bytes + response_members_room;
    const uint64_t frame = frame_head_room + request_id.size() + (text + 2) / 3 * 4;
    std::string buffer;
    try {
        buffer.reserve(static_cast<size_t>(std::max(text, frame)));
    } catch (const std::exception&) {
        // The text then grows as it is written.
    }
    return buffer;
}

void dm_rpc_parameter::set_response_param_text(std::string text) {
    response_param_text_ = std::move(text);
}

uint64_t dm_rpc_parameter::response_param_budget() {
    const uint64_t limit = response_max_size.load();
    const uint64_t around = response_head.size() + response_tail.size();
    if (limit == 0) return UINT64_MAX;
    return limit > around ? limit - around : 0;
}

void dm_rpc_parameter::set_response_max_size(std::optional<uint64_t> max_size) {
    response_max_size = max_size.value_or(0);
}

std::optional<uint64_t> dm_rpc_parameter::get_response_max_size() {
    const uint64_t limit = response_max_size.load();
    if (limit == 0) return std::nullopt;
    return limit;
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
