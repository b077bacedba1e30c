// dm_rpc_parameter: what an operation receives for one request. It holds the requesting client's
// id and three documents: the parsed request, and the response and event, which start as empty
// objects and become the texts sent to the clients.
//
// The response is always sent; the event only when the operation set "event_type_id" in it (the
// request processor adds the header keys then). get_response_param() and
// get_event_response_param() hand out the "response_param" object of either document, creating it
// when absent (an existing member of another kind raises DM_JSON_NO_REQUIRED_NODE). set_error()
// appends a caught exception to "error_messages" of both documents.
//
// An answer of many rows is not built as a document: the operation writes its "response_param"
// as compact text (util::dm_json_writer) into a buffer from response_param_buffer() and hands it
// over complete with set_response_param_text(); in the response text it then stands in place of
// whatever the document holds under "response_param", the document's other members
// ("error_messages") written around it.
//
// "response_max_size" (set_response_max_size, at start; absent: no limit) bounds a response text
// in bytes, its final line feed included. get_response_text() answers a longer response with
// {"error_messages":[["DM_SYS_FAILED_SENDING_RESULT","response_max_size=<limit>
// response_size=<bytes>"]]} instead (logged at error level); operations that know their answer's
// size before writing it fail earlier (response_param_budget()).
//
// Views handed out are owned by the documents and live as long as this parameter.
//
// Thread safety: none; one request thread owns a parameter for the life of its request.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::rpcf {

class dm_rpc_parameter {
  public:
    explicit dm_rpc_parameter(std::string client_id);
    virtual ~dm_rpc_parameter();
    dm_rpc_parameter(const dm_rpc_parameter&) = delete;
    dm_rpc_parameter& operator=(const dm_rpc_parameter&) = delete;

    const std::string& get_client_id() const { return client_id_; }

    util::dm_assoc_data& get_request() { return request_; }
    util::dm_assoc_data& get_response() { return response_; }
    util::dm_assoc_data& get_event() { return event_; }

    util::dm_assoc_node* get_request_node() { return request_.get_root(); }
    util::dm_assoc_node* get_response_node() { return response_.get_root(); }
    util::dm_assoc_node* get_event_node() { return event_.get_root(); }

    util::dm_assoc_node* get_response_param();
    util::dm_assoc_node* get_event_response_param();

    void set_error(const std::exception& e);

    // Sets "request_id", "request_type" and "session_id" (strings of the request root) and
    // "data_manager_server_id" (the server id) on `node`.
    void set_event_header(util::dm_assoc_node* node);

    // True when the operation announced a change ("event_type_id" in the event root).
    bool has_event();

    // The documents in compact form (one line and a line feed). The response text takes over the
    // buffer of a response_param text, if one was set.
    void get_response_text(std::string& out);
    void get_event_text(std::string& out) const { event_.to_string(out); }

    // An empty buffer for a response_param text of up to about `bytes` bytes. Its capacity also
    // holds the members around it and the response's form on the wire (the frame: a ten-character
    // length, "R", the request id and base64 of the text, 4 bytes per 3), so that the frame is
    // built in the same buffer: a buffer of 1 GiB of text takes 1.33 GiB of memory on its way to
    // the client instead of 2.33. Only the bytes written are touched, the room beyond them is
    // address space. A capacity that cannot be had is not reserved.
    std::string response_param_buffer(uint64_t bytes);
    // The complete answer's "response_param" as compact JSON text (see above).
    void set_response_param_text(std::string text);
    // The longest response_param text that keeps the response within "response_max_size" when
    // it holds nothing else; UINT64_MAX without a limit.
    static uint64_t response_param_budget();

    // "response_max_size" (bytes of a response text); nullopt: no limit.
    static void set_response_max_size(std::optional<uint64_t> max_size);
    static std::optional<uint64_t> get_response_max_size();

  private:
    std::string client_id_;
    util::dm_assoc_data request_;
    util::dm_assoc_data response_;
    util::dm_assoc_data event_;
    std::optional<std::string> response_param_text_;
};

}  // namespace qel::dm::rpcf
