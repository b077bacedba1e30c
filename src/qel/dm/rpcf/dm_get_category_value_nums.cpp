// "get_category_value_nums": for each requested column, the number of entries of its category
// dictionary (0 for a column of another type), as a member named after the column.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"

namespace qel::dm::rpcf {

class dm_get_category_value_nums : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            // The counts come from the table the proxy stands on, so the proxy's filters and
            // selections do not change them.
            processor::dm_ref_table table(proxy_table_id(proxy_id));
            util::dm_assoc_array* names =
                param.get_request_node()->get_node("request_param")->get_array("column_names");
            // Counts are collected apart and reach the response only after the last name has
            // resolved, so an unknown name leaves no partial counts beside the error.
            util::dm_assoc_data answer;
            util::dm_assoc_node* counts = answer.get_root();
            for (uint32_t i = 0; i < names->size(); ++i) {
                const std::string name = names->get_string(i);
                const size_t col = table.get_column_index(name);
                // A repeated name sets the same member again: "a", "b", "a" gives two members, not
                // three.
                counts->set_int(name,
                                static_cast<int64_t>(table.get_column(col).get_category_num()));
            }
            util::dm_assoc_node* response = param.get_response_param();
            std::vector<std::string> keys;
            counts->get_keys(keys);
            // Members are copied one by one because the counts sit directly in the response node,
            // not under a key of their own.
            for (const std::string& key : keys) response->set_int(key, counts->get_int(key));
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_category_value_nums)

}  // namespace qel::dm::rpcf
