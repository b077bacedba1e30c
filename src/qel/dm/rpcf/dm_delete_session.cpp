// "delete_session": deletes every proxy of a session with its subtree, and tells the session's
// clients which descendants went with them. When the server is told so
// ("delete_derived_tables_with_session"), it then removes the derived tables that the session's
// requests made and that no proxy views any more: their records in one store transaction, then
// their files. That clean-up never fails the request: the proxies are gone either way, so its
// failures are logged and the answer and event go out as always.
#include <exception>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::rpcf {

namespace {

void delete_session_derived_tables(const std::string& session_id) {
    std::vector<std::string> table_ids;
    std::vector<std::string> urls;
    try {
        persistent::dm_persistent_data_manager::delete_session_derived_tables(session_id, table_ids,
                                                                              urls);
    } catch (const std::exception& e) {
        DM_LOG(error) << "fail to delete derived tables of session: session_id="
                      << util::log_text(session_id) << ": " << util::log_text(e.what());
        return;
    }
    const size_t removed = processor::remove_derived_table_files(urls);
    DM_LOG(debug) << "derived tables of session deleted: session_id=" << util::log_text(session_id)
                  << " tables=" << table_ids.size() << " files=" << removed;
}

}  // namespace

class dm_delete_session : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string session_id =
                param.get_request_node()->get_node("request_param")->get_string("session_id");
            std::vector<std::string> ids;
            persistent::dm_persistent_data_manager::delete_session_proxies(session_id, ids);
            if (util::dm_server_state::get_delete_derived_tables_with_session()) {
                delete_session_derived_tables(session_id);
            }
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "deleted");
            util::dm_assoc_array* propagate = event->add_array("propagate_proxy_ids");
            for (const auto& id : ids) propagate->append_string(id);
            param.get_response_param()->set_bool("result", true);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_delete_session)

}  // namespace qel::dm::rpcf
