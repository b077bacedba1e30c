// "unregister_table": removes a table record. The column file stays, and proxies on the table
// are left alone (opening their table fails from then on).
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_unregister_table : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        using persistent::dm_persistent_data_manager;
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "unregistered");
            const std::string table_id =
                param.get_request_node()->get_node("request_param")->get_string("table_id");
            if (!dm_persistent_data_manager::has_table_data(table_id)) {
                util::raise_logged(util::DM_RPC_TABLE_ID_IS_INVALID,
                                   "table_id is invalid:", util::log_text(table_id));
            }
            dm_persistent_data_manager::delete_table_data(table_id);
            event->add_array("data_ids")->append_string(table_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_unregister_table)

}  // namespace qel::dm::rpcf
