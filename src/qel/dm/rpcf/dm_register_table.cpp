// "register_table": the table id of the column file (or list file) at "resource_url",
// registered first when the url text is new. Registration is idempotent per url text.
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

class dm_register_table : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* request = param.get_request_node();
            const std::string url = request->get_node("request_param")->get_string("resource_url");
            // The envelope's session id is required, though registration does not use it.
            request->get_string("session_id");
            std::string table_id;
            register_table_url(url, table_id);
            param.get_response_param()->set_string("table_id", table_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_register_table)

}  // namespace qel::dm::rpcf
