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
// Views handed out are owned by the documents and live as long as this parameter.
//
// Thread safety: none; one request thread owns a parameter for the life of its request.
#pragma once

#include <exception>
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

    // The documents in compact form (one line and a line feed).
    void get_response_text(std::string& out) const { response_.to_string(out); }
    void get_event_text(std::string& out) const { event_.to_string(out); }

  private:
    std::string client_id_;
    util::dm_assoc_data request_;
    util::dm_assoc_data response_;
    util::dm_assoc_data event_;
};

}  // namespace qel::dm::rpcf
