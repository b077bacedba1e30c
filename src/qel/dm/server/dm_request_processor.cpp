/*
 * Takes a request through three stages: its text is parsed into a dm_rpc_parameter, the operation
 * of its type runs on that object, and the response and any event are written out of it. Two
 * nested handlers split the failures: one raised by the operation becomes part of the response,
 * while one raised by parsing or writing leaves the response empty and fills the outcome's error
 * instead.
 */
#include "qel/dm/server/dm_request_processor.h"

#include <memory>

#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::server {

void dm_request_outcome::clear() {
    session_id.clear();
    request_type.clear();
    request_id.clear();
    param_session_id.clear();
    response.clear();
    event.clear();
    error.clear();
}

void dm_request_outcome::read_envelope(const std::string& request_text,
                                       rpcf::dm_rpc_parameter& param) {
    param.get_request().parse(request_text);
    util::dm_assoc_node* request = param.get_request_node();
    request->get_string("session_id", session_id);
    request->get_string("request_type", request_type);
    request->get_string("request_id", request_id);
    // "request_param" itself is required, only its "session_id" is optional. When that is absent
    // param_session_id keeps its old value, so process() has to clear the outcome first.
    util::dm_assoc_node* request_param = request->get_node("request_param");
    if (request_param->has_key("session_id")) {
        request_param->get_string("session_id", param_session_id);
    }
}

void dm_request_processor::process(const std::string& client_id, const std::string& request_text,
                                   dm_request_outcome& outcome) {
    outcome.clear();
    try {
        rpcf::dm_rpc_parameter param(client_id);
        outcome.read_envelope(request_text, param);

        // Built-in types skip the dispatch but still get a response text; the request thread acts
        // on them afterwards, going by the outcome.
        if (rpcf::dm_rpc_function_table::builtin_of(outcome.request_type) ==
            rpcf::dm_rpc_builtin::none) {
            DM_LOG(trace) << "DO REQUEST:" << util::log_text(outcome.request_type);
            try {
                std::unique_ptr<rpcf::dm_rpc_function> function =
                    rpcf::dm_rpc_function_table::create_function(outcome.request_type);
                function->rpc_process(param);
            } catch (const std::exception& e) {
                DM_LOG(error) << util::log_text(e.what())
                              << util::log_location("server", "dm_request_processor", 69);
                // Kept in param and not rethrown, so the response below is still written and
                // carries the error to the client.
                param.set_error(e);
            }
            DM_LOG(trace) << "DONE REQUEST:" << util::log_text(outcome.request_type);
        }

        std::string response;
        param.get_response_text(response);
        if (param.has_event()) {
            param.set_event_header(param.get_event_node());
            param.get_event_text(outcome.event);
        }
        // Set last, so that a failure above leaves no response to send.
        outcome.response = std::move(response);
    } catch (const std::exception& e) {
        // Envelope fields read before the failure stay set: when "request_id" is missing,
        // session_id and request_type are already filled.
        outcome.error = e.what();
        DM_LOG(error) << util::log_text(e.what())
                      << util::log_location("server", "dm_request_processor", 109);
        DM_LOG(error) << "target_msg=" << util::log_text(request_text);
    }
}

}  // namespace qel::dm::server
