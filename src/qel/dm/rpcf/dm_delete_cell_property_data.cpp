// "delete_cell_property_data": deletes a proxy's cell properties, all of them or those of some
// columns and/or of one type. The proxy need not exist any more: properties outlive their proxy.
// The event type is set first so that a failed request still reaches the session's clients.
// Every parameter is read before anything is deleted, so a malformed request changes nothing.
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

class dm_delete_cell_property_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "deleted");
            util::dm_assoc_node* request_param =
                param.get_request_node()->get_node("request_param");
            if (!request_param->has_key("proxy_id")) {
                DM_LOG(error) << "no proxy_id";
                throw util::dm_exception(util::DM_RPC_NO_PROXY_ID);
            }
            const std::string proxy_id = request_param->get_string("proxy_id");
            add_event_proxy_id(proxy_id, param);
            std::string type_name;
            const bool has_type = request_param->has_key("type_name");
            if (has_type) type_name = request_param->get_string("type_name");
            const std::string* type = has_type ? &type_name : nullptr;

            using persistent::dm_persistent_data_manager;
            if (!request_param->has_key("column_names")) {
                dm_persistent_data_manager::delete_cell_property_data(proxy_id, nullptr, type);
                return;
            }
            const util::dm_assoc_array* names = request_param->get_array("column_names");
            std::vector<std::string> column_names;
            column_names.reserve(names->size());
            for (uint32_t i = 0; i < names->size(); ++i)
                column_names.push_back(names->get_string(i));
            dm_persistent_data_manager::delete_cell_property_data(proxy_id, &column_names, type);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_delete_cell_property_data)

}  // namespace qel::dm::rpcf
