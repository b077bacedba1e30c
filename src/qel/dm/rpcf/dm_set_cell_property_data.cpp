// "set_cell_property_data": stores JSON properties of cells of a proxy's view under a type name.
// Each element of "properties" is checked and stored before the next is looked at, so the
// elements before a bad one stay stored. A record for the same proxy, column, row and type is
// added next to the earlier ones, never in their place.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

namespace {

[[noreturn]] void fail(const char* log_text, const char* code, const char* detail = nullptr) {
    DM_LOG(error) << log_text;
    if (detail == nullptr) throw util::dm_exception(code);
    throw util::dm_exception(code, detail);
}

}  // namespace

class dm_set_cell_property_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            add_event_proxy_id(proxy_id, param);
            util::dm_assoc_node* request_param =
                param.get_request_node()->get_node("request_param");
            if (!request_param->has_key("fire_events")) {
                fail("no fire_events", util::DM_SYS_UNKNOWN_ERRROR, "no fire_events");
            }
            if (request_param->get_bool("fire_events")) {
                param.get_event_node()->set_string("event_type_id", "property_updated");
            }
            if (!request_param->has_key("type_name")) {
                fail("no type_name", util::DM_RPC_PARAMETER_IS_INVALID, "no type_name");
            }
            const std::string type_name = request_param->get_string("type_name");
            if (!request_param->has_key("properties")) {
                fail("no properties", util::DM_RPC_PARAMETER_IS_INVALID, "no properties");
            }
            util::dm_assoc_array* properties = request_param->get_array("properties");
            DM_LOG(trace) << "properties:" << properties->size();
            for (uint32_t i = 0; i < properties->size(); ++i) {
                const util::dm_assoc_node* element = properties->get_node(i);
                if (!element->has_key("column_name")) {
                    fail("no column_name", util::DM_RPC_NO_COLUMN_NAME);
                }
                const std::string column_name = element->get_string("column_name");
                if (!element->has_key("row_pos")) fail("no row_pos", util::DM_RPC_NO_ROW_INDEX);
                const int64_t row_pos = element->get_int("row_pos");
                if (!element->has_key("property")) {
                    fail("no property", util::DM_RPC_PARAMETER_IS_INVALID, "no property");
                }
                // get_node is not const: the element view hands out a new child view.
                const util::dm_assoc_node* property =
                    const_cast<util::dm_assoc_node*>(element)->get_node("property");
                persistent::dm_persistent_data_manager::store_cell_property_data(
                    proxy_id, column_name, row_pos, type_name, *property);
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_set_cell_property_data)

}  // namespace qel::dm::rpcf
