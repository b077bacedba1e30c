// "get_table_id": the table id registered for exactly this url text.
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

// Works from the url alone: no proxy id is read from the event, and the lookup compares text, so
// another spelling of the same location counts as a different url.
class dm_get_table_id : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string url =
                param.get_request_node()->get_node("request_param")->get_string("resource_url");
            std::string table_id;
            // A false result means that no table was found for the url. It becomes an error
            // carrying the url, so a caller never receives an empty "table_id" for this case.
            if (!persistent::dm_persistent_data_manager::load_table_id(url, table_id)) {
                throw util::dm_exception(util::DM_RPC_URL_IS_INVALID, url);
            }
            param.get_response_param()->set_string("table_id", table_id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_table_id)

}  // namespace qel::dm::rpcf
