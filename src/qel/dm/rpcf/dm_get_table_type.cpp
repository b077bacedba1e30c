// "get_table_type": "kcf", "kcf_files" or "unknown" from the stored datasource type; the file
// itself is not opened.
#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::rpcf {

// Looks up the stored record of a table id taken from the request, so no proxy is involved, and
// translates its numeric type to text.
class dm_get_table_type : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string table_id =
                param.get_request_node()->get_node("request_param")->get_string("table_id");
            // The loader fills three values at once; only the datasource type is used here, while
            // url and is_external just receive their outputs.
            std::string url;
            int64_t datasource_type = 0;
            bool is_external = false;
            // An id without a record is an error, unlike a record whose type has no text, which is
            // answered normally as "unknown" below.
            if (!persistent::dm_persistent_data_manager::load_table_data(
                    table_id, url, datasource_type, is_external)) {
                throw util::dm_exception(util::DM_RPC_TABLE_ID_IS_INVALID, table_id);
            }
            std::string type = datasource::datasource_type_text(static_cast<int>(datasource_type));
            param.get_response_param()->set_string("table_type", type.empty() ? "unknown" : type);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_table_type)

}  // namespace qel::dm::rpcf
