// "get_assoc_data": answers the stored assoc data document of an id. For an unknown id the
// empty "assoc_data" object stays in the response next to the error.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

class dm_get_assoc_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string id =
                param.get_request_node()->get_node("request_param")->get_string("assoc_data_id");
            util::dm_assoc_node* document = param.get_response_param()->add_node("assoc_data");
            if (!persistent::dm_persistent_data_manager::load_assoc_data(id, *document)) {
                DM_LOG(error) << "fail to load_assoc_data(assoc_data_id=" << util::log_text(id)
                              << ")";
                throw util::dm_exception(util::DM_RPC_PROPERTY_ID_IS_INVALID, id);
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_assoc_data)

}  // namespace qel::dm::rpcf
