// "set_cell_property_data": stores JSON properties of cells of a proxy's view under a type name.
// The elements of "properties" before a bad one are stored (in one transaction); the bad one and
// those after it are not. A record for the same proxy, column, row and type is added next to the
// earlier ones, never in their place.
#include <exception>
#include <vector>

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

using persistent::dm_persistent_data_manager;

dm_persistent_data_manager::dm_cell_property_entry read_element(util::dm_assoc_node& element) {
    dm_persistent_data_manager::dm_cell_property_entry entry;
    if (!element.has_key("column_name")) fail("no column_name", util::DM_RPC_NO_COLUMN_NAME);
    element.get_string("column_name", entry.column_name);
    if (!element.has_key("row_pos")) fail("no row_pos", util::DM_RPC_NO_ROW_INDEX);
    entry.row_pos = element.get_int("row_pos");
    if (!element.has_key("property")) {
        fail("no property", util::DM_RPC_PARAMETER_IS_INVALID, "no property");
    }
    entry.property = element.get_node("property");
    return entry;
}

}  // namespace

class dm_set_cell_property_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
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
            // The elements are checked in order up to the first bad one; those before it are
            // then stored together, in one transaction, and the failure is reported.
            std::vector<dm_persistent_data_manager::dm_cell_property_entry> entries;
            std::exception_ptr failure;
            try {
                for (uint32_t i = 0; i < properties->size(); ++i) {
                    entries.push_back(read_element(*properties->get_node(i)));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (!entries.empty()) {
                dm_persistent_data_manager::store_cell_property_data_list(proxy_id, type_name,
                                                                          entries);
            }
            if (failure) std::rethrow_exception(failure);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_set_cell_property_data)

}  // namespace qel::dm::rpcf
