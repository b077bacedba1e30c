// "register_assoc_data": stores the request's JSON object under a new id and answers the id.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_register_assoc_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* request_param =
                param.get_request_node()->get_node("request_param");
            const util::dm_assoc_node* document = request_param->get_node("assoc_data");
            std::string id;
            persistent::dm_persistent_data_manager::store_assoc_data(*document, id);
            param.get_response_param()->set_string("assoc_data_id", id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_register_assoc_data)

}  // namespace qel::dm::rpcf
