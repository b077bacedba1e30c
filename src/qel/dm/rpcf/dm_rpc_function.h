// dm_rpc_function: the base of every operation (one class per request type, named dm_ + the
// request type, one source file each in this folder).
//
// Contract of rpc_process(param), called once per request on a fresh object:
//   1. read the parameters from param.get_request_node() ("request_param" and its members)
//      through the document model, so that a missing or mistyped one raises its DM_JSON_ error;
//   2. if the operation announces a change, set "event_type_id" in param.get_event_node() first,
//      and name the affected proxies with add_event_proxy_id() and friends (dm_rpc_helpers.h);
//   3. do the work;
//   4. write results into param.get_response_param(), event data into the event root or
//      param.get_event_response_param();
//   5. wrap 1-4 in guarded_rpc_process(param, [&] { ... }): a failure is logged at error level
//      as e.what() followed by the operation's location suffix (its dispatch row's), recorded with
//      param.set_error(e), and the operation returns normally. What was written into the answer
//      before the failure stays; the derived tables and their proxies that the body made are
//      removed again (processor::dm_derived_outputs).
// Operations hold no state of their own besides the location the dispatch table gives them.
//
// Registering an operation: end its source file, inside namespace qel::dm::rpcf, with
//   DM_RPC_FUNCTION_FACTORY(dm_get_data)
// and turn its row in dm_rpc_function_table.cpp from NONE("get_data", 16) into
// OP("get_data", 16, dm_get_data, 52), 52 being the line its error log lines name.
//
// Thread safety: an operation object belongs to the request thread that made it.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace qel::dm::rpcf {

class dm_rpc_function {
  public:
    dm_rpc_function() = default;
    virtual ~dm_rpc_function();
    dm_rpc_function(const dm_rpc_function&) = delete;
    dm_rpc_function& operator=(const dm_rpc_function&) = delete;

    virtual void rpc_process(dm_rpc_parameter& param) = 0;

    // Set by the dispatch table from the operation's row: its source file name without extension
    // and the line that its error log lines name.
    void set_log_location(const char* source, int line) {
        m_log_source = source;
        m_log_line = line;
    }
    // " (at ..\..\src\qel\dm\rpcf\<source>:<line>) "
    std::string log_location() const;

  protected:
    // Runs `body` inside a dm_derived_outputs scope; a standard exception escaping it is logged at
    // error level as its text followed by log_location() and recorded with param.set_error. True
    // when the body succeeded.
    template <typename Body>
    bool guarded_rpc_process(dm_rpc_parameter& param, Body&& body) {
        try {
            processor::dm_derived_outputs outputs;
            body();
            outputs.commit();
            return true;
        } catch (const std::exception& e) {
            log_failure(param, e);
            return false;
        }
    }

  private:
    void log_failure(dm_rpc_parameter& param, const std::exception& e) const;

    const char* m_log_source = "";
    int m_log_line = 0;
};

using dm_rpc_function_factory = std::unique_ptr<dm_rpc_function> (*)();

}  // namespace qel::dm::rpcf

// Defines the factory the dispatch table names for `class_name` (see above).
#define DM_RPC_FUNCTION_FACTORY(class_name)                                   \
    std::unique_ptr<::qel::dm::rpcf::dm_rpc_function> create_##class_name() { \
        return std::make_unique<class_name>();                                \
    }
