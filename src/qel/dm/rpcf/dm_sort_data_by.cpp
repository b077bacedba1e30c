// "sort_data_by": replaces the proxy's sort keys by those of the request (the first element is
// the primary key), deletes the cached row lists of the proxy and its descendants, and tells the
// session ("sorted", the proxy in "proxy_ids", its descendants in "propagate_proxy_ids").
//
// The old keys are given up as soon as the proxy is known: when the table cannot be opened, the
// array is missing or an element fails, the keys of the elements before the failure replace them
// (none in the first cases), together with the deletion of the cached row lists, in one store
// transaction.
#include <memory>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

using namespace processor::sorter;
using persistent::dm_persistent_data_manager;

std::unique_ptr<dm_sort_condition> build_key(processor::dm_ref_table& table,
                                             util::dm_assoc_node& element) {
    const size_t col = table.get_column_index(element.get_string("column_name"));
    const table::dm_column_type_t type = table.get_column_type(col);
    const std::string sort_type = element.get_string("sort_type_id");
    std::unique_ptr<dm_sort_condition> key;
    if (sort_type == "asc") {
        key = std::make_unique<dm_asc>(col);
    } else if (sort_type == "dsc") {
        key = std::make_unique<dm_dsc>(col);
    } else {
        DM_LOG(error) << "unknown sort_type_id: sort_type_id=" << util::log_text(sort_type);
        throw util::dm_exception(util::DM_RPC_SORT_CONDITION_IS_INVALID, sort_type);
    }
    key->set_column_type(type);
    return key;
}

}  // namespace

class dm_sort_data_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "sorted");
            const std::string proxy_id = event_proxy_id(param);

            dm_sort_condition_list built;
            std::vector<const processor::dm_condition*> stored;
            try {
                processor::dm_ref_table table(proxy_table_id(proxy_id));
                util::dm_assoc_array* elements =
                    param.get_request_node()->get_node("request_param")->get_array("conditions");
                for (uint32_t i = 0; i < elements->size(); ++i) {
                    built.push_back(build_key(table, *elements->get_node(i)));
                    stored.push_back(built.back().get());
                }
            } catch (const std::exception&) {
                processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_SORT, stored);
                throw;
            }
            processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_SORT, stored);
            add_event_proxy_id_with_descendants(proxy_id, param);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_sort_data_by)

}  // namespace qel::dm::rpcf
