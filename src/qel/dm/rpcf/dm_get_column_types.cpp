// "get_column_types": the type names of a range of the columns of the proxy's table (see
// answer_column_entries).
#include "qel/dm/rpcf/dm_fill_column_data.h"
#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_get_column_types : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] { answer_column_entries(param, "column_types", false); });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_column_types)

}  // namespace qel::dm::rpcf
