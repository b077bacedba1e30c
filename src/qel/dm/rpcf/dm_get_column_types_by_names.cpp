// "get_column_types_by_names": the type name of each requested column, in request order.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::rpcf {

// Resolves each name to a column index and that index to a type name, all against one opening of
// the proxy's table.
class dm_get_column_types_by_names : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            const processor::dm_ref_table table(proxy_table_id(proxy_id));
            util::dm_assoc_array* names =
                param.get_request_node()->get_node("request_param")->get_array("column_names");
            // The list grows in a separate document and is put into the response only after the
            // loop, so an exception on a later name leaves no partial "column_types" there.
            util::dm_assoc_data answer;
            util::dm_assoc_array* types = answer.get_root()->add_array("column_types");
            std::string text;
            for (uint32_t i = 0; i < names->size(); ++i) {
                // One entry is appended per requested name, so a name given twice yields two equal
                // entries and positions still line up with the request.
                const size_t col = table.get_column_index(names->get_string(i));
                table::column_type_name(table.get_column_type(col), text);
                types->append_string(text);
            }
            param.get_response_param()->set_array("column_types", types);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_column_types_by_names)

}  // namespace qel::dm::rpcf
